# The product's whole life on a machine, with the built program run as a process: sign-in, init,
# daemon, connect, login entry, status and purge; the user's files must come back byte for byte.
qv_test(lifecycle_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lifecycle_test.cpp DEPS qv_util)
add_dependencies(lifecycle_test quorvane-sync)
