# Transcript line parsing and lookups.
qv_test(transcripts_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcripts_test.cpp DEPS qv_sync_remote_transcripts)
