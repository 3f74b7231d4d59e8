# Definition extraction throughput (run with bench/varno_definitions_bench.sh).
add_executable(varno_definitions_bench ${CMAKE_CURRENT_LIST_DIR}/varno_definitions_bench.cpp)
target_link_libraries(varno_definitions_bench PRIVATE index_manager dorvil_warnings)
