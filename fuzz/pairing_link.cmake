lumetra_fuzz(pairing_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_link.cpp LIBS lumetra_core)
