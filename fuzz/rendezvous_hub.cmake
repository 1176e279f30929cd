# The service's routing core alone (no sockets), driven by a script of opens, messages and closes.
lumetra_fuzz(rendezvous_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/rendezvous_hub.cpp
  ${PROJECT_SOURCE_DIR}/LumetraRendezvous/Hub.cpp ${PROJECT_SOURCE_DIR}/LumetraRendezvous/ServiceChecks.cpp
  ${PROJECT_SOURCE_DIR}/LumetraRendezvous/ServiceLog.cpp
  LIBS lumetra_net)
