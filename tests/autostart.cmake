# The login entry: the systemd unit written for real (and checked by systemd-analyze when it is
# installed), the other platforms' entries as texts, systemctl and reg faked on PATH.
qv_test(autostart_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/autostart_test.cpp DEPS qv_sync_integration)
