# The live git state: pure parsers over canned git output, and whole passes over fixture
# repositories against the stand-in service.
qv_test(git_state_parse_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/git_state_parse_test.cpp DEPS qv_sync_jobs)
qv_test(git_state_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/git_state_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
        DEPS qv_sync_jobs qv_sync_daemon)
