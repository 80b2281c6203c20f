# The grammar sweep: its quick form runs with the suite, the long form on demand
# (build/tests/grammar_sweep --long [DIR...]).
add_executable(grammar_sweep ${CMAKE_CURRENT_SOURCE_DIR}/grammar_sweep.cpp)
target_link_libraries(grammar_sweep PRIVATE qv_extract qv_lang qv_grammars qv_warnings)
target_compile_definitions(grammar_sweep PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_test(NAME grammar_sweep_quick COMMAND grammar_sweep --quick --jobs 4 --hang-ms 10000)
# A fifth of the default parse budget keeps the quick form near half a minute: it is spent mostly
# on the adversarial inputs whose budget runs out.
set_tests_properties(grammar_sweep_quick PROPERTIES TIMEOUT 120 ENVIRONMENT "QUORVANE_PARSE_BUDGET_MS=200")
