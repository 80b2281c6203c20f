# daemon-bench [latency|health|idle|all]: a real daemon process against a stand-in service on
# loopback: edit-to-ingest latency beside the debounce floor, /healthz during a full pass beside
# an idle daemon, resident memory before, at the peak of and after a pass, and idle CPU.
if(TARGET qv_service_standin)
  add_executable(daemon-bench ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bench.cpp)
  target_link_libraries(daemon-bench PRIVATE qv_sync_jobs qv_service_standin CLI11::CLI11 qv_warnings)
  target_compile_definitions(daemon-bench PRIVATE QV_SYNC_EXE="$<TARGET_FILE:quorvane-sync>")
  add_dependencies(daemon-bench quorvane-sync)
  set_target_properties(daemon-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
