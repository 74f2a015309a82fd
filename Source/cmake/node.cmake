# Effect hosting: one hosted WCLAP effect (WclapNode), its parameters and the slow-call log, and the
# keeper of threads that did not stop in time.
set(QUORVANE_MAKER_URL "https://www.quorvane.com" CACHE STRING "The maker's web-site address, given to hosted plug-ins")
rack_component(rack_node
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../CallTimer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../LateThreads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapNode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapNodePage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapNodeParameters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapNodeProcessing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapNodeState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapParameter.cpp
  LIBS rack_bridge wclap_bridge clap::headers)
target_compile_definitions(rack_node PRIVATE QUORVANE_MAKER_URL="${QUORVANE_MAKER_URL}")
