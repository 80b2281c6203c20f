# The daemon program with the stand-in: at rest, after faults, kills, inline hook syncs, ignore
# changes and links, the graph the service holds equals a fresh full sync of the tree.
qv_test(lockstep_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lockstep_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/lockstep_world.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/upload_world.cpp
  DEPS qv_sync_daemon)
add_dependencies(lockstep_test quorvane-sync)
