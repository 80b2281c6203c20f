# The repository watcher: the event handler's sorting of deliveries, and real inotify trees.
qv_test(watcher_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watcher_test.cpp DEPS qv_sync_watcher)
qv_test(notifier_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/notifier_test.cpp DEPS qv_sync_watcher)
