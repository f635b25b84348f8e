# The host's route table and its test. Included from this folder's
# CMakeLists.txt after juv_library(server ...).
target_sources(juv_server PRIVATE ${CMAKE_CURRENT_LIST_DIR}/route_table.cpp)
juv_test(route_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_table_test.cpp
  DEPS juv_server)
