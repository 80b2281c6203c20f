# The sync daemon: request bodies, repository state, holds, routing, the worker and status
# in-process with an injected clock; the daemon program itself over its socket.
qv_test(daemon_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bodies_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/daemon_state_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/daemon_worker_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/daemon_outcome_test.cpp
  DEPS qv_sync_daemon)
# The watcher and the recommendations route as the daemon plugs them in.
qv_test(daemon_watch_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_watch_test.cpp DEPS qv_sync_daemon)
qv_test(daemon_process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_process_test.cpp DEPS qv_sync_config qv_identity)
add_dependencies(daemon_process_test quorvane-sync)
# The daemon program with the stand-in: the watcher alone brings edits and commits to the service.
qv_test(daemon_watch_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_watch_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
  DEPS qv_sync_daemon)
add_dependencies(daemon_watch_e2e_test quorvane-sync)
# The local HTTP server against clients that drip, hold connections or send bodies without a length.
qv_test(local_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/local_server_test.cpp DEPS qv_sync_daemon)
