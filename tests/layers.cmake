# The folders' layers: no include climbs above its own layer.
qv_test(layers_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/layers_test.cpp DEPS qv_util)
target_compile_definitions(layers_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
