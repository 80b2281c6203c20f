# transcript-bench: one relay pass over 100 transcripts of 512 KiB beside cat of the same bytes,
# and an idle pass beside 100 stat calls.
if(TARGET qv_test_support)
  add_executable(transcript-bench ${CMAKE_CURRENT_SOURCE_DIR}/transcript_bench.cpp)
  target_link_libraries(transcript-bench PRIVATE qv_sync_remote qv_test_support qv_warnings)
  set_target_properties(transcript-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
