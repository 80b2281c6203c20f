# qv_module(NAME SOURCES ... DEPS ...): one static library of the sources listed, which include
# each other's headers by their path under src/.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE qv_warnings)
endfunction()

# qv_test(NAME SOURCE DEPS...): one GoogleTest program per module.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qv_grammars_shared ${T_DEPS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main qv_warnings)
  # The shared grammar object comes before the libraries that call into it; without --no-as-needed
  # the linker would drop it there and take the static archive's copy after all.
  target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QV_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()
