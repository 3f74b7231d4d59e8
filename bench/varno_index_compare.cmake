# Equivalence of two index directories (used by bench/varnoctl_build_bench.sh).
add_executable(varno_index_compare ${CMAKE_CURRENT_LIST_DIR}/varno_index_compare.cpp)
target_link_libraries(varno_index_compare PRIVATE ngram_index test_support dorvil_warnings)
