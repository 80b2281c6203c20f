# The uninstall guard and the re-pointing of agents' MCP entries in-process; the guard end to end
# with the program copied into a fake editor extension folder.
qv_test(uninstall_guard_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uninstall_guard_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mcp_repoint_test.cpp
  DEPS qv_sync_integration)
qv_test(guard_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_e2e_test.cpp DEPS qv_sync_config qv_identity)
add_dependencies(guard_e2e_test quorvane-sync)
qv_test(freeze_writes_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/freeze_writes_test.cpp DEPS qv_util)
