# The editor: the rack's editor with its web view, the page and the files built into the plug-in,
# the spinner and the web-view fitting.

# The fonts come from the pinned npm package; they are copied into the build under the names the
# page asks for, never committed.
set(_montserrat "${QUORVANE_NODE_MODULES}/@expo-google-fonts/montserrat")
set(_resources "${CMAKE_CURRENT_BINARY_DIR}/editor_resources")
foreach(_font IN ITEMS "400Regular/Montserrat_400Regular.ttf=Montserrat-Regular.ttf"
                       "700Bold/Montserrat_700Bold.ttf=Montserrat-Bold.ttf")
  string(REPLACE "=" ";" _pair "${_font}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  if(NOT EXISTS "${_montserrat}/${_from}")
    message(FATAL_ERROR "Montserrat font ${_from} not found in ${_montserrat}: run tools/setup.sh")
  endif()
  configure_file("${_montserrat}/${_from}" "${_resources}/${_to}" COPYONLY)
endforeach()

set(_own "${CMAKE_SOURCE_DIR}/Resources")
file(GLOB _covers CONFIGURE_DEPENDS "${_own}/art_*.jpg")
juce_add_binary_data(rack_editor_resources HEADER_NAME BinaryData.h NAMESPACE BinaryData SOURCES
  "${_resources}/Montserrat-Regular.ttf"
  "${_resources}/Montserrat-Bold.ttf"
  "${_own}/quorvane_mark.svg"
  "${_own}/quorvane_logo.svg"
  "${_own}/orlix_logo.svg"
  "${_own}/index.html"
  "${_own}/effect-page-focus.js"
  ${_covers})
# JUCE's binary data step depends only on its list of files, which each configure writes anew: a
# change to one of the files configures again, so the built-in copy never goes stale.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_own}/quorvane_mark.svg" "${_own}/quorvane_logo.svg" "${_own}/orlix_logo.svg" "${_own}/index.html"
  "${_own}/effect-page-focus.js" ${_covers})

rack_component(rack_editor
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/BrowserView.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/BrowserView_linux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ChainDialogs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/EffectPageRequests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/EffectPageServing.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PluginEditor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Spinner.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WebViewFit.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WebViewFit_linux.cpp
  LIBS rack_catalog rack_content rack_selfupdate rack_processor rack_voice rack_mic rack_page_services webview_gui clap::headers rack_editor_resources)
# The processor makes the editor, so the two libraries need each other; the editor also reaches the
# hosted effects when effect hosting is built. Both at the end, after every component file.
function(_rack_editor_links)
  target_link_libraries(rack_processor PUBLIC rack_editor)
  if(TARGET rack_node)
    target_link_libraries(rack_editor PUBLIC rack_node)
  endif()
  target_link_libraries(rack_editor PUBLIC rack_effect_pages)
endfunction()
cmake_language(DEFER CALL _rack_editor_links)
