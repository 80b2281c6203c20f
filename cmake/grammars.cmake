# Placeholder until the grammar pipeline lands: no grammars linked.
add_library(qv_grammars INTERFACE)
