# Offline rendering of a hosted effect into a WAV file in its data folder (WclapRender).
rack_component(rack_render
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../WclapRender.cpp
  LIBS rack_node rack_content)
