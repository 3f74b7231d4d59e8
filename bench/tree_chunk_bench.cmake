# Chunking against tree-sitter parsing alone (run with bench/tree_chunk_bench.sh).
add_executable(tree_chunk_bench ${CMAKE_CURRENT_LIST_DIR}/tree_chunk_bench.cpp)
target_link_libraries(tree_chunk_bench PRIVATE tree_chunk dorvil_warnings)
