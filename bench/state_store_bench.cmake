# Commit queue of the history upload's state.db (run with bench/state_store_bench.sh).
add_executable(state_store_bench ${CMAKE_CURRENT_LIST_DIR}/state_store_bench.cpp)
target_link_libraries(state_store_bench PRIVATE codebase_snapshot_state dorvil_warnings)
