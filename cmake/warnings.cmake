# Warnings for the project's own code only; third-party sources get none of these.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
