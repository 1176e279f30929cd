lumetra_fuzz(path_datagrams SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_datagrams.cpp LIBS lumetra_net)
