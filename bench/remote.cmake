# remote-bench: the event uplink's throughput to a stand-in service on loopback with 1 and 8
# producing threads beside the stand-in's own ceiling, the longest push, and the round trip of a
# command from the stream to its outcome event beside a plain loopback request.
if(TARGET qv_test_support)
  add_executable(remote-bench ${CMAKE_CURRENT_SOURCE_DIR}/remote_bench.cpp)
  target_link_libraries(remote-bench PRIVATE qv_sync_remote qv_test_support qv_warnings)
  set_target_properties(remote-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
