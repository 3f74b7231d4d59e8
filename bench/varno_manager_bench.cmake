# Index manager: bootstrap, incremental refresh and file-event cost (run with
# bench/varno_manager_bench.sh).
add_executable(varno_manager_bench ${CMAKE_CURRENT_LIST_DIR}/varno_manager_bench.cpp)
target_link_libraries(varno_manager_bench PRIVATE index_manager dorvil_warnings)
