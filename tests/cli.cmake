# The command line: parser, daemon client, and the built program run as a child process.
qv_test(cli_surface_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_surface_test.cpp DEPS qv_sync_cli)
qv_test(daemon_client_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_client_test.cpp DEPS qv_sync_cli)
qv_test(cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_cli)
add_dependencies(cli_test quorvane-sync)

# The graph-service stand-in as a program, and the README's first command run against it in a
# scratch HOME.
add_executable(qv_graph_standin ${CMAKE_CURRENT_SOURCE_DIR}/graph_standin_main.cpp)
target_link_libraries(qv_graph_standin PRIVATE qv_test_support qv_warnings)
add_test(NAME FirstSync.ThisCheckoutReachesTheStandIn COMMAND ${PROJECT_SOURCE_DIR}/scripts/first-sync.sh)
set_tests_properties(FirstSync.ThisCheckoutReachesTheStandIn PROPERTIES
  ENVIRONMENT "QV_BUILD_DIR=${PROJECT_BINARY_DIR}" PASS_REGULAR_EXPRESSION "  CodeFile: [1-9]" TIMEOUT 120)
qv_test(wake_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wake_test.cpp DEPS qv_sync_cli)
qv_test(dispatch_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_test.cpp DEPS qv_sync_cli)
qv_test(verify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_cli)
add_dependencies(verify_test quorvane-sync)
qv_test(supervise_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/supervise_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_cli)
add_dependencies(supervise_test quorvane-sync)
qv_test(report_commands_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/report_commands_test.cpp DEPS qv_sync_cli)
add_dependencies(report_commands_test quorvane-sync)
