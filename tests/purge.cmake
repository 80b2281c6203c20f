# The purge: its report, the kill and revocation steps, git hooks, state folders and every trace
# in other programs' files, against a temporary HOME with pgrep, kill and systemctl faked.
qv_test(purge_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/purge_test.cpp DEPS qv_sync_cli qv_sync_integration qv_identity)
add_dependencies(purge_test quorvane-sync)
