# The git hook scripts, run by real git.
qv_test(hooks_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hooks_test.cpp DEPS qv_sync_integration qv_identity)
