# Effect content: the content store, its installation jobs, verified parallel downloads and SHA-256.
rack_component(rack_content
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../Sha256.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ContentManifest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ContentFolder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ContentStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ContentJob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ContentDownloads.cpp
  LIBS rack_catalog)
