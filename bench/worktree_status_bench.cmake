# The worktree status beside git status (run with bench/worktree_status_bench.sh).
add_executable(worktree_status_bench ${CMAKE_CURRENT_LIST_DIR}/worktree_status_bench.cpp)
target_link_libraries(worktree_status_bench PRIVATE git_access dorvil_warnings)
