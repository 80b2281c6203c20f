# watch-bench [FOLDER...]: watch set-up time and memory against a plain walk of the same tree, and
# the time from a file's write to its path reaching the queue.
add_executable(watch-bench ${CMAKE_CURRENT_SOURCE_DIR}/watch_bench.cpp)
target_link_libraries(watch-bench PRIVATE qv_sync_daemon CLI11::CLI11 qv_warnings)
set_target_properties(watch-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
