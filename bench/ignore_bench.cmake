# Ignore-rule matching and workspace walks (run with bench/ignore_bench.sh).
add_executable(ignore_match_bench ${CMAKE_CURRENT_LIST_DIR}/ignore_match_bench.cpp)
target_link_libraries(ignore_match_bench PRIVATE dorvilignore ignore dorvil_warnings)
add_executable(ignore_walk_bench ${CMAKE_CURRENT_LIST_DIR}/ignore_walk_bench.cpp)
target_link_libraries(ignore_walk_bench PRIVATE dorvilignore ignore dorvil_warnings)
