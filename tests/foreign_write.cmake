# Rewriting files that other programs own.
qv_test(foreign_write_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/foreign_write_test.cpp DEPS qv_util)
