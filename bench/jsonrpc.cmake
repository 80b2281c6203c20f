# jsonrpc-bench [--calls N]: round trips of JSON-RPC calls to a child that answers at once, beside
# the same number of line writes and reads through a plain pipe to a child that echoes them.
add_executable(jsonrpc-bench ${CMAKE_CURRENT_SOURCE_DIR}/jsonrpc_bench.cpp)
target_link_libraries(jsonrpc-bench PRIVATE qv_jsonrpc CLI11::CLI11 qv_warnings)
set_target_properties(jsonrpc-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
