# Images read back from local chats' transcripts, alone and through the host's image command.
qv_test(transcript_image_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcript_image_test.cpp DEPS qv_sync_remote)
