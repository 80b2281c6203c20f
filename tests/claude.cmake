# The Claude Code adapter's translation and the discovery of agent programs.
qv_test(claude_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/claude_test.cpp DEPS qv_sync_remote_agents)
# The stand-in for the Claude Code command line that remote-session tests run.
add_executable(qv_fake_claude ${CMAKE_CURRENT_SOURCE_DIR}/fake_claude_main.cpp)
target_link_libraries(qv_fake_claude PRIVATE nlohmann_json::nlohmann_json)
