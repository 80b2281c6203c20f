# Symbol queries of every language, symbol extraction and call resolution.
qv_test(symbols_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/symbols_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/symbols_langs_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/symbols_calls_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/symbols_exact_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tree_walk_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/data_tables_test.cpp
  DEPS qv_extract)
target_compile_definitions(symbols_test PRIVATE
  QV_SYMBOL_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/symbols")
