lumetra_fuzz(frame_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_decoder.cpp LIBS lumetra_core)
