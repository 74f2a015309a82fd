# What the editor does for effect pages apart from the editor itself: page paths confined to the
# effect's folders, the messages to the pages, render requests, chain files.
rack_component(rack_effect_pages
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../EffectPages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../RenderRequests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ChainFiles.cpp
  LIBS rack_render rack_processor)
