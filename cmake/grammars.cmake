# Placeholder until the grammar pipeline lands: no grammars linked.
add_library(qv_grammars INTERFACE)
set(QV_GRAMMAR_GEN_DIR ${CMAKE_BINARY_DIR}/generated/grammars)
file(CONFIGURE OUTPUT ${QV_GRAMMAR_GEN_DIR}/qv_grammar_entries.h
  CONTENT "#pragma once\n#define QV_GRAMMAR_ENTRIES(X)\n")
target_include_directories(qv_grammars INTERFACE ${QV_GRAMMAR_GEN_DIR})
