lumetra_fuzz(base64url SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64url.cpp LIBS lumetra_core)
