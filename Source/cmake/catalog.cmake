# The catalog side of "catalog and content": background work and HTTP helpers, the rack's folders,
# the content origin, atomic file writes, browser settings, the plug-in catalog and the effect
# categories.

set(QUORVANE_CONTENT_ORIGIN "https://cdn.quorvane.com" CACHE STRING
    "The maker's content server (scheme and host, no path): https, or with QUORVANE_DEV_ORIGINS also http on loopback")

set(_origin_ok FALSE)
if(QUORVANE_CONTENT_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  set(_origin_ok TRUE)
elseif(QUORVANE_DEV_ORIGINS AND QUORVANE_CONTENT_ORIGIN MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$")
  set(_origin_ok TRUE)
endif()
if(NOT _origin_ok)
  message(FATAL_ERROR "QUORVANE_CONTENT_ORIGIN \"${QUORVANE_CONTENT_ORIGIN}\" is not an https origin"
                      " (plain http on loopback needs QUORVANE_DEV_ORIGINS=ON)")
endif()

rack_component(rack_catalog SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/BackgroundWork.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/BrowserSettings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentOrigin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/EffectCategories.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PluginCatalog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/WriteAtomically.cpp)
target_compile_definitions(rack_catalog PRIVATE QUORVANE_CONTENT_ORIGIN_DEFAULT="${QUORVANE_CONTENT_ORIGIN}")
