# Name filters, the eligibility test, machine identity, the repository registry and sync state.
qv_test(filters_test SOURCES filters_test.cpp DEPS qv_filters)
qv_test(repo_key_test SOURCES repo_key_test.cpp DEPS qv_identity)
qv_test(eligibility_test SOURCES eligibility_test.cpp DEPS qv_extract)
qv_test(config_test SOURCES config_test.cpp DEPS qv_sync_config)
qv_test(sync_state_test SOURCES sync_state_test.cpp DEPS qv_sync_config)
