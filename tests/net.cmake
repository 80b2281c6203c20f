# HTTP agents, the sign-in file, token refresh, API keys; the graph-service and proxy stand-ins.
target_link_libraries(qv_test_support PUBLIC PkgConfig::HTTPLIB)

add_executable(qv_fake_service ${CMAKE_CURRENT_SOURCE_DIR}/fake_service_main.cpp)
target_link_libraries(qv_fake_service PRIVATE qv_test_support qv_warnings)

add_executable(qv_net_probe ${CMAKE_CURRENT_SOURCE_DIR}/net_probe_main.cpp)
target_link_libraries(qv_net_probe PRIVATE qv_net qv_warnings)

qv_test(net_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_test.cpp DEPS qv_net)
add_dependencies(net_test qv_net_probe)
