# lockstep-soak: seeded edits, git operations, ignore-file and link changes with service faults
# and kills against a real daemon, the graph compared with a fresh extraction at rest.
if(TARGET qv_test_support)
  add_executable(lockstep-soak ${CMAKE_CURRENT_SOURCE_DIR}/lockstep_soak.cpp
                               ${PROJECT_SOURCE_DIR}/tests/lockstep_world.cpp ${PROJECT_SOURCE_DIR}/tests/upload_world.cpp)
  target_include_directories(lockstep-soak PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(lockstep-soak PRIVATE qv_sync_daemon qv_test_support CLI11::CLI11 qv_warnings)
  add_dependencies(lockstep-soak quorvane-sync)
  set_target_properties(lockstep-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
