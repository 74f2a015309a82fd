# The self-updater: downloads the maker's installer, checks its signature, opens it.

set(QUORVANE_INSTALLER_PUBLIC_KEY "" CACHE STRING
    "The maker's Ed25519 installer-signing public key, Base64 (32 raw bytes or the DER SubjectPublicKeyInfo); empty: no installer can be checked")
set(QUORVANE_INSTALLER_VERIFIER "openssl" CACHE STRING
    "The OpenSSL program that verifies installer signatures (a path, or a name looked up in PATH)")
set(QUORVANE_DOCUMENT_OPENER "xdg-open" CACHE STRING
    "The program that opens a downloaded installer (a path, or a name looked up in PATH)")

if(NOT QUORVANE_INSTALLER_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "QUORVANE_INSTALLER_PUBLIC_KEY must be Base64")
endif()

rack_component(rack_selfupdate
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ChildProcessRunner_linux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/InstallerCheck_linux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SelfUpdate.cpp
  LIBS rack_catalog)
target_compile_definitions(rack_selfupdate PRIVATE
  QUORVANE_INSTALLER_PUBLIC_KEY="${QUORVANE_INSTALLER_PUBLIC_KEY}"
  QUORVANE_INSTALLER_VERIFIER="${QUORVANE_INSTALLER_VERIFIER}"
  QUORVANE_DOCUMENT_OPENER="${QUORVANE_DOCUMENT_OPENER}")
