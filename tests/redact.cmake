# Redaction of transcript and agent payloads.
qv_test(redact_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/redact_test.cpp DEPS qv_sync_redact)
