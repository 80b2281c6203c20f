# local-server-bench [--requests N]: GET round trips to the daemon's HTTP server, on a new
# connection each and on one kept-alive connection, beside the same against cpp-httplib's own
# server with its thread pool; and the daemon's server with clients dripping requests meanwhile.
add_executable(local-server-bench ${CMAKE_CURRENT_SOURCE_DIR}/local_server_bench.cpp)
target_link_libraries(local-server-bench PRIVATE qv_sync_daemon CLI11::CLI11 qv_warnings)
set_target_properties(local-server-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
