# upload-bench FOLDER: extraction, JSON encoding and upload times of one sync to a stand-in
# service on loopback, and the bytes sent.
add_executable(upload-bench ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/fake_service.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/ingest_service.cpp)
target_include_directories(upload-bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(upload-bench PRIVATE qv_sync_upload PkgConfig::HTTPLIB CLI11::CLI11 qv_warnings)
set_target_properties(upload-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
