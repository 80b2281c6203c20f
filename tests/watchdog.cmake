# The login watchdog: its cycle driven step by step, and the built program's autostart run and
# watch end to end with a real daemon.
qv_test(watchdog_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watchdog_test.cpp DEPS qv_sync_integration)
add_dependencies(watchdog_test quorvane-sync)
