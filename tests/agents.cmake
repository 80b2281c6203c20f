# Agent wiring and the connect command (the latter run as the built program).
qv_test(agents_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/agents_test.cpp DEPS qv_sync_cli)
qv_test(connect_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connect_test.cpp DEPS qv_sync_cli)
add_dependencies(connect_test quorvane-sync)
