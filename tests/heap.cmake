# The allocator settings and what a process gives back between passes.
qv_test(heap_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/heap_test.cpp DEPS qv_util)
