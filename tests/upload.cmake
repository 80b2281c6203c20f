# Child processes, git queries, chunk planning, upload, history and the sync job.
qv_test(proc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proc_test.cpp DEPS qv_util)
qv_test(gitstate_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gitstate_test.cpp DEPS qv_sync_git)
