# Remote sessions that run the Claude Code stand-in through an in-process host.
qv_test(remote_session_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_session_test.cpp DEPS qv_sync_remote)
add_dependencies(remote_session_test qv_fake_claude qv_codex_standin)
