# The query texts of the grammars whose node types were matched one by one: kotlin, verilog,
# systemverilog and dart.
qv_test(symbols_fit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/symbols_fit_test.cpp DEPS qv_extract)
target_compile_definitions(symbols_fit_test PRIVATE
  QV_SYMBOL_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/symbols")
