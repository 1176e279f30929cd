lumetra_fuzz(turn_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/turn_codec.cpp LIBS lumetra_net)
