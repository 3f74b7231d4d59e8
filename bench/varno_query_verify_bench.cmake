# Candidate verification latency against rg (run with bench/varno_query_verify_bench.sh).
add_executable(varno_query_verify_bench ${CMAKE_CURRENT_LIST_DIR}/varno_query_verify_bench.cpp)
target_link_libraries(varno_query_verify_bench PRIVATE index_manager dorvil_warnings)
