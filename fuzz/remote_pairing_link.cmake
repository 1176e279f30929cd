lumetra_fuzz(remote_pairing_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_pairing_link.cpp LIBS lumetra_net)
