# agent-session-bench: event latency of a remote session's agent and ten sessions at once, in process.
if(TARGET qv_fake_claude)
  add_executable(agent-session-bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_session_bench.cpp)
  target_link_libraries(agent-session-bench PRIVATE qv_sync_remote qv_warnings)
  target_compile_definitions(agent-session-bench PRIVATE QV_FAKE_CLAUDE="$<TARGET_FILE:qv_fake_claude>")
  add_dependencies(agent-session-bench qv_fake_claude)
  set_target_properties(agent-session-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
