# Effect hosting's plug-in format: the module cache, the effects' folders and the module
# preparation pool.
rack_component(rack_format
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../WclapFormat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapModuleCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../WclapPreparer.cpp
  LIBS rack_catalog rack_bridge rack_node)
