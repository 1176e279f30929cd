lumetra_fuzz(agent_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_files.cpp LIBS lumetra_host_agents)
