# graph-client-bench: quorvane-cli end to end against the MCP gateway stand-in beside the
# stand-in's own round trip and curl, and the stdio bridge under the MCP SDK's client beside the
# same calls made directly over HTTP. The stand-in and the SDK client are built with the tests.
if(TARGET qv_test_support AND TARGET qv_peer_mcp)
  add_executable(graph-client-bench ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_bench.cpp)
  target_link_libraries(graph-client-bench PRIVATE qv_test_support qv_net CLI11::CLI11 qv_warnings)
  set_target_properties(graph-client-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(graph-client-bench quorvane-cli qv_peer_mcp)
endif()
