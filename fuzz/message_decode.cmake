lumetra_fuzz(message_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_decode.cpp LIBS lumetra_core)
