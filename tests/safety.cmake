# Symbol extraction on inputs that hurt: the parse budget, and the inputs that crashed scanners.
qv_test(symbols_safety_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/symbols_safety_test.cpp DEPS qv_extract)
target_compile_definitions(symbols_safety_test PRIVATE
  QV_FAULT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/faults")
