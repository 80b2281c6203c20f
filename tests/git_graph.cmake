# The git history: readers, graph elements and the history pass.
qv_test(git_graph_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/git_graph_test.cpp DEPS qv_sync_git)
qv_test(git_sync_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/git_sync_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_jobs qv_sync_daemon qv_service_standin)
