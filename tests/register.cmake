# Registration of repositories with the graph service.
qv_test(registration_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registration_test.cpp DEPS qv_sync_register qv_sync_daemon)
qv_test(register_cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/register_cli_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_cli)
add_dependencies(register_cli_test quorvane-sync)
