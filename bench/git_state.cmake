# git-state-bench: live git state reconciles on generated repositories (1,000 modified files with
# 20 stashes; about 4,000 clean files), uploading to a stand-in service on loopback, beside the
# time of a bare git status on the same repository.
if(TARGET qv_service_standin)
  add_executable(git-state-bench ${CMAKE_CURRENT_SOURCE_DIR}/git_state_bench.cpp)
  target_link_libraries(git-state-bench PRIVATE qv_sync_jobs qv_service_standin CLI11::CLI11 qv_warnings)
  set_target_properties(git-state-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
