# The recommendation scan of a repository's top folder.
qv_test(recommend_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recommend_test.cpp DEPS qv_sync_recommend)
