# Registration of repositories with the graph service.
qv_test(registration_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registration_test.cpp DEPS qv_sync_register)
