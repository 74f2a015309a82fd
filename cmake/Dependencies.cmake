# Finds the dependencies that tools/setup.sh installed: the wasmtime C API, the CLAP headers and
# whisper.cpp in the dependency cache, JUCE and the rest from the system.

set(QUORVANE_DEPS "$ENV{QUORVANE_DEPS}")
if(NOT QUORVANE_DEPS)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(QUORVANE_DEPS "$ENV{XDG_CACHE_HOME}/quorvane-rack/deps")
  else()
    set(QUORVANE_DEPS "$ENV{HOME}/.cache/quorvane-rack/deps")
  endif()
endif()
# The setup script writes paths.cmake as cache defaults, one `set(<variable> "<path>" CACHE ...)` a
# line. A path set by hand stays; one that came from an earlier setup follows the cache when its
# entry moved to a new key (a plain include would keep the old value in an existing build folder).
if(EXISTS "${QUORVANE_DEPS}/paths.cmake")
  file(STRINGS "${QUORVANE_DEPS}/paths.cmake" _dep_lines REGEX "^set\\(QUORVANE_[A-Z0-9_]+ \"[^\"]*\" CACHE PATH \"[^\"]*\"\\)$")
  foreach(_line IN LISTS _dep_lines)
    string(REGEX REPLACE "^set\\(([A-Z0-9_]+) \"([^\"]*)\" CACHE PATH \"([^\"]*)\"\\)$" "\\1;\\2;\\3" _dep "${_line}")
    list(GET _dep 0 _var)
    list(GET _dep 1 _path)
    list(GET _dep 2 _doc)
    set(_from_setup FALSE)
    if(NOT DEFINED ${_var})
      set(_from_setup TRUE)
    elseif(DEFINED _${_var}_FROM_SETUP)
      if("${${_var}}" STREQUAL "${_${_var}_FROM_SETUP}")
        set(_from_setup TRUE)
      endif()
    else()
      # A build folder configured before this rule: a path inside the cache came from setup.
      string(FIND "${${_var}}" "${QUORVANE_DEPS}/" _at)
      if(_at EQUAL 0)
        set(_from_setup TRUE)
      endif()
    endif()
    if(_from_setup)
      set(${_var} "${_path}" CACHE PATH "${_doc}" FORCE)
    endif()
    set(_${_var}_FROM_SETUP "${_path}" CACHE INTERNAL "")
  endforeach()
endif()

# wasmtime (static library, so that plug-ins carry it with them). A ThreadSanitizer build links the
# shared one instead, so that reports name the runtime's own frames by its module (tests/tsan.supp).
find_path(WASMTIME_INCLUDE_DIR wasmtime.h HINTS "${QUORVANE_WASMTIME_ROOT}/include" NO_DEFAULT_PATH)
if(QUORVANE_SANITIZE_THREAD)
  find_library(WASMTIME_SHARED_LIBRARY NAMES libwasmtime.so HINTS "${QUORVANE_WASMTIME_ROOT}/lib" NO_DEFAULT_PATH)
  set(WASMTIME_LIBRARY "${WASMTIME_SHARED_LIBRARY}")
  set(_wasmtime_kind SHARED)
else()
  find_library(WASMTIME_LIBRARY NAMES libwasmtime.a HINTS "${QUORVANE_WASMTIME_ROOT}/lib" NO_DEFAULT_PATH)
  set(_wasmtime_kind STATIC)
endif()
if(NOT WASMTIME_INCLUDE_DIR OR NOT WASMTIME_LIBRARY)
  message(FATAL_ERROR "wasmtime C API not found: run tools/setup.sh (or set QUORVANE_WASMTIME_ROOT)")
endif()
find_package(Threads REQUIRED)
add_library(wasmtime::wasmtime ${_wasmtime_kind} IMPORTED GLOBAL)
set_target_properties(wasmtime::wasmtime PROPERTIES
  IMPORTED_LOCATION "${WASMTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${WASMTIME_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")

# CLAP headers
find_path(CLAP_INCLUDE_DIR clap/clap.h HINTS "${QUORVANE_CLAP_INCLUDE}" NO_DEFAULT_PATH)
if(NOT CLAP_INCLUDE_DIR)
  message(FATAL_ERROR "CLAP headers not found: run tools/setup.sh (or set QUORVANE_CLAP_INCLUDE)")
endif()
add_library(clap::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(clap::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CLAP_INCLUDE_DIR}")

# whisper.cpp with ggml (static libraries, CPU only)
if(NOT QUORVANE_WHISPER_ROOT)
  set(QUORVANE_WHISPER_ROOT "${QUORVANE_DEPS}/whisper-1.9.1")
endif()
find_path(WHISPER_INCLUDE_DIR whisper.h HINTS "${QUORVANE_WHISPER_ROOT}/include" NO_DEFAULT_PATH)
foreach(lib whisper ggml ggml-cpu ggml-base)
  string(MAKE_C_IDENTIFIER "${lib}" var)
  find_library(WHISPER_LIB_${var} NAMES lib${lib}.a HINTS "${QUORVANE_WHISPER_ROOT}/lib" NO_DEFAULT_PATH)
  if(NOT WHISPER_LIB_${var})
    message(FATAL_ERROR "whisper.cpp (${lib}) not found: run tools/setup.sh (or set QUORVANE_WHISPER_ROOT)")
  endif()
  list(APPEND WHISPER_LIBRARIES "${WHISPER_LIB_${var}}")
endforeach()
if(NOT WHISPER_INCLUDE_DIR)
  message(FATAL_ERROR "whisper.cpp headers not found: run tools/setup.sh (or set QUORVANE_WHISPER_ROOT)")
endif()
add_library(whisper::whisper INTERFACE IMPORTED GLOBAL)
set_target_properties(whisper::whisper PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${WHISPER_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${WHISPER_LIBRARIES};Threads::Threads;m")
# The speech models the voice tests use (made by tools/setup.sh; the tests skip without them)
if(NOT QUORVANE_VOICE_TEST_MODELS)
  set(QUORVANE_VOICE_TEST_MODELS "${QUORVANE_DEPS}/voice-models")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1 gtk+-3.0 x11)

find_package(JUCE 7.0.5 EXACT CONFIG REQUIRED)
pkg_check_modules(JUCE_CODECS REQUIRED IMPORTED_TARGET GLOBAL flac vorbis vorbisfile vorbisenc ogg libpng libjpeg zlib)

if(QUORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
