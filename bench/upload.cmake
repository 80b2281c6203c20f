# upload-bench FOLDER: extraction, JSON encoding and upload times of one sync to a stand-in
# service on loopback, and the bytes sent; with --full-sync [--copies N] the sync job's peak
# resident memory beside the folder's bytes.
# The stand-in service is built with the tests.
if(TARGET qv_service_standin)
  add_executable(upload-bench ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cpp)
  target_link_libraries(upload-bench PRIVATE qv_sync_jobs qv_service_standin CLI11::CLI11 qv_warnings)
  set_target_properties(upload-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
