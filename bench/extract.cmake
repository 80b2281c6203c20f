# extract-bench FOLDER: a full pass and a no-change pass over a folder, with their throughput.
add_executable(extract-bench ${CMAKE_CURRENT_SOURCE_DIR}/extract_bench.cpp)
target_link_libraries(extract-bench PRIVATE qv_extract qv_sync_config CLI11::CLI11 qv_warnings)
set_target_properties(extract-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
