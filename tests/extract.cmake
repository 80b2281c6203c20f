# The gitignore matcher and walker, the manifest, file elements and the repository passes.
qv_test(ignore_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ignore_test.cpp DEPS qv_extract)
qv_test(manifest_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_test.cpp DEPS qv_extract qv_sync_config)
qv_test(extract_file_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_file_test.cpp DEPS qv_extract)
qv_test(extract_repo_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_repo_test.cpp DEPS qv_extract qv_sync_config)
qv_test(safe_read_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/safe_read_test.cpp DEPS qv_extract)
qv_test(stat_cache_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stat_cache_test.cpp DEPS qv_extract qv_sync_config)
qv_test(extract_stream_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_stream_test.cpp DEPS qv_extract qv_sync_config)
