# The graph client: its pure parts, the built quorvane-cli against the gateway stand-in, and the
# official MCP SDK's client driving mcp-stdio.
qv_test(graph_client_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_test.cpp DEPS qv_graph_client)
qv_test(graph_client_program_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_program_test.cpp DEPS qv_graph_client)
add_dependencies(graph_client_program_test quorvane-cli)
qv_test(graph_client_bridge_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_client_bridge_test.cpp DEPS qv_graph_client)

# The official MCP SDK (pinned by version and integrity hash in its package-lock.json), installed
# into the build tree with npm ci; its stdio client drives the built bridge.
set(QV_MCP_PEER_SRC ${CMAKE_CURRENT_SOURCE_DIR}/peers/mcp)
set(QV_MCP_PEER ${PROJECT_BINARY_DIR}/peers/mcp)
add_custom_command(OUTPUT ${QV_MCP_PEER}/.stamp
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/peers/npm-ci.sh ${QV_MCP_PEER_SRC} ${QV_MCP_PEER}
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_MCP_PEER}/.stamp
  DEPENDS ${QV_MCP_PEER_SRC}/package.json ${QV_MCP_PEER_SRC}/package-lock.json ${QV_MCP_PEER_SRC}/client.mjs
          ${CMAKE_CURRENT_SOURCE_DIR}/peers/npm-ci.sh
  COMMENT "Installing the MCP SDK test client (npm ci)")
add_custom_target(qv_peer_mcp ALL DEPENDS ${QV_MCP_PEER}/.stamp)
add_dependencies(graph_client_program_test qv_peer_mcp)
