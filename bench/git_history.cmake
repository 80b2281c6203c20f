# git-history-bench [--commits N]: a full git history pass over a synthetic history to a
# stand-in service on loopback, beside the bare git commands it runs.
if(TARGET qv_service_standin)
  add_executable(git-history-bench ${CMAKE_CURRENT_SOURCE_DIR}/git_history_bench.cpp)
  target_link_libraries(git-history-bench PRIVATE qv_sync_jobs qv_service_standin CLI11::CLI11 qv_warnings)
  set_target_properties(git-history-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
