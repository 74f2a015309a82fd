# The rack engine: the processor with its host slot and macro parameters. The plug-in wrappers and
# the headless host link it, so its code compiles once.
rack_component(rack_processor
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../PluginProcessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackChain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackAdding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackDocument.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackMacros.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackSlots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RackState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../SlotParameter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../MacroParameter.cpp
  LIBS rack_content rack_bridge rack_format)
