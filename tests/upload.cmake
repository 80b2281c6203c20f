# Child processes, git queries, chunk planning, upload, history and the sync job.
qv_test(proc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proc_test.cpp DEPS qv_util)
qv_test(gitstate_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gitstate_test.cpp DEPS qv_sync_git)
qv_test(ingest_plan_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ingest_plan_test.cpp DEPS qv_sync_upload)
qv_test(breaker_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/breaker_test.cpp DEPS qv_sync_upload)
qv_test(history_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/history_test.cpp DEPS qv_sync_upload)
qv_test(push_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/push_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_upload)
qv_test(syncjob_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/syncjob_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_jobs)
qv_test(chunk_text_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chunk_text_test.cpp DEPS qv_sync_upload)
qv_test(chars_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chars_test.cpp DEPS qv_util)
