# Store size walk and recursive watch set-up (run with bench/codebase_snapshot_watch_bench.sh).
add_executable(codebase_snapshot_watch_bench ${CMAKE_CURRENT_LIST_DIR}/codebase_snapshot_watch_bench.cpp)
target_link_libraries(codebase_snapshot_watch_bench PRIVATE codebase_snapshot_budget codebase_snapshot_watch
                      dorvil_warnings)
