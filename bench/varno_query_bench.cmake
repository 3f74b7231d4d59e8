# Index query latency against rg (run with bench/varno_query_bench.sh).
add_executable(varno_query_bench ${CMAKE_CURRENT_LIST_DIR}/varno_query_bench.cpp)
target_link_libraries(varno_query_bench PRIVATE index_manager dep::tbb dorvil_warnings)
set_target_properties(varno_query_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
