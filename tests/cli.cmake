# The command line: parser, daemon client, and the built program run as a child process.
qv_test(cli_surface_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_surface_test.cpp DEPS qv_sync_cli)
qv_test(daemon_client_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_client_test.cpp DEPS qv_sync_cli)
qv_test(cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_cli)
add_dependencies(cli_test quorvane-sync)
