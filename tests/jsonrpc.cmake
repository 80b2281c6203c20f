# JSON-RPC 2.0 framing and pending calls over pipes.
qv_test(jsonrpc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jsonrpc_test.cpp DEPS qv_jsonrpc)
