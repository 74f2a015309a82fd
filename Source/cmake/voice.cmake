# Voice and microphone: capture from the default input, on-device dictation with whisper.cpp and
# its voice-activity detector, takes recorded into effects' data folders, and the page requests.
rack_component(rack_voice
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Mic.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Mic_linux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Capture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/PageObject.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Listening.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Whisper.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Service.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Listen.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/voice/Pages.cpp
  LIBS rack_catalog whisper::whisper)

rack_component(rack_mic
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/mic/Recorder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mic/Pages.cpp
  LIBS rack_voice rack_content)
