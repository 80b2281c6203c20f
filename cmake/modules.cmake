# qv_module(NAME DIR [DEPS ...]): one static library per source folder, built from every .cpp
# in it, so that a folder under work does not stop the others from building.
function(qv_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE qv_warnings)
  target_compile_definitions(${name} PUBLIC QV_VERSION="${PROJECT_VERSION}")
endfunction()

# qv_test(NAME SOURCE DEPS...): one GoogleTest program per module.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main qv_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QV_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()
