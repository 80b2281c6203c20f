# The Agent Client Protocol and Codex adapters of remote sessions, against the test agent built
# on the protocol's SDK and a Codex stand-in.
add_executable(qv_codex_standin ${CMAKE_CURRENT_SOURCE_DIR}/codex_standin_main.cpp)
target_link_libraries(qv_codex_standin PRIVATE qv_util qv_warnings)
qv_test(acp_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acp_test.cpp DEPS qv_sync_agents)
add_dependencies(acp_test qv_peer_acp)
qv_test(codex_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codex_test.cpp DEPS qv_sync_agents)
add_dependencies(codex_test qv_codex_standin)
qv_test(turn_queue_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/turn_queue_test.cpp DEPS qv_sync_agents)
