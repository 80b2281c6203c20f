# symbols-bench FOLDER...: single-thread parse-and-query throughput per language.
add_executable(symbols-bench ${CMAKE_CURRENT_SOURCE_DIR}/symbols_bench.cpp)
target_link_libraries(symbols-bench PRIVATE qv_extract CLI11::CLI11 qv_warnings)
set_target_properties(symbols-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
