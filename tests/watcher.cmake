# The repository watcher: the event handler's sorting of deliveries, and real inotify trees.
qv_test(watcher_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watcher_test.cpp DEPS qv_sync_daemon)
qv_test(notifier_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/notifier_test.cpp DEPS qv_sync_daemon)
# The daemon's own git runs (a live git state pass) must not wake its watcher into another pass.
qv_test(watch_loop_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watch_loop_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
  DEPS qv_sync_daemon qv_sync_jobs)
