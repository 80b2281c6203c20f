# HTTP agents, the sign-in file, token refresh, API keys; the graph-service and proxy stand-ins.
target_link_libraries(qv_test_support PUBLIC PkgConfig::HTTPLIB qv_net)

add_executable(qv_fake_service ${CMAKE_CURRENT_SOURCE_DIR}/fake_service_main.cpp)
target_link_libraries(qv_fake_service PRIVATE qv_test_support qv_warnings)

add_executable(qv_net_probe ${CMAKE_CURRENT_SOURCE_DIR}/net_probe_main.cpp)
target_link_libraries(qv_net_probe PRIVATE qv_net qv_warnings)

qv_test(net_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_test.cpp DEPS qv_net)
add_dependencies(net_test qv_net_probe)
qv_test(creds_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/creds_test.cpp DEPS qv_sync_config)

add_executable(qv_auth_helper ${CMAKE_CURRENT_SOURCE_DIR}/auth_helper_main.cpp)
target_link_libraries(qv_auth_helper PRIVATE qv_sync_auth qv_warnings)
qv_test(auth_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_test.cpp DEPS qv_sync_auth)
add_dependencies(auth_test qv_auth_helper)
qv_test(keys_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keys_test.cpp DEPS qv_sync_auth)
add_dependencies(net_test qv_fake_service)
