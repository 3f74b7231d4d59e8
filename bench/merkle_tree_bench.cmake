# Merkle tree construction and update pass (run with bench/merkle_tree_bench.sh).
add_executable(merkle_tree_bench ${CMAKE_CURRENT_LIST_DIR}/merkle_tree_bench.cpp)
target_link_libraries(merkle_tree_bench PRIVATE merkle_tree dorvil_warnings)
