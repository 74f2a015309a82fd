# The rack's start of the WCLAP bridge, shared by effect hosting and module preparation.
rack_component(rack_bridge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BridgeReady.cpp LIBS wclap_bridge)
