# Remote sessions: the switch, the stream reader, the uplink, the host's registry and commands
# in-process; the daemon's routes, stream and uplink and the `remote` command end to end.
qv_test(remote_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_test.cpp DEPS qv_sync_remote)
qv_test(remote_daemon_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_daemon_test.cpp DEPS qv_sync_remote)
add_dependencies(remote_daemon_test quorvane-sync)
# The transcript relay in-process: its files, the tailer, forwarding and the upkeep.
qv_test(relay_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_test.cpp DEPS qv_sync_remote)
# The transcript relay in a real daemon against the service stand-in.
qv_test(relay_daemon_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_daemon_test.cpp DEPS qv_sync_remote)
add_dependencies(relay_daemon_test quorvane-sync)
