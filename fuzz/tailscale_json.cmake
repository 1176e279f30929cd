lumetra_fuzz(tailscale_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/tailscale_json.cpp LIBS lumetra_core)
