# Host-side services of effect pages: gamepads and MIDI keyboards, dragging files out to the host,
# and the keeper of the keyboard focus between the host and the web view.

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)

rack_component(rack_page_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../DragOut.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DragOut_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Gamepads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Gamepads_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KeyFocus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KeyFocus_linux.cpp
  LIBS PkgConfig::SDL2 webview_gui)
