# Blob loader and attribute reader throughput beside raw git pipes.
add_executable(tolmek_util_bench ${CMAKE_CURRENT_LIST_DIR}/tolmek_util_bench.cpp)
target_link_libraries(tolmek_util_bench PRIVATE tolmek_util dorvil_warnings)
