# The graph client: its pure parts, the built quorvane-cli against the gateway stand-in, and the
# official MCP SDK's client driving mcp-stdio.
qv_test(graph_client_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_test.cpp DEPS qv_graph_client)
qv_test(graph_client_program_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_program_test.cpp DEPS qv_graph_client)
add_dependencies(graph_client_program_test quorvane-cli)
qv_test(graph_client_bridge_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_bridge_test.cpp DEPS qv_graph_client)

# The official MCP SDK's client (tests/peers/mcp, installed by peers.cmake) drives the bridge.
add_dependencies(graph_client_program_test qv_peer_mcp)
