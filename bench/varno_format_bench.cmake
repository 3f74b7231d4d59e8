# Format benchmark (extraction, writer, posting reads) over a source tree:
#   build/bench/varno_format_bench CORPUS_DIR [MAX_MB] [OUT_DIR]
add_executable(varno_format_bench ${CMAKE_CURRENT_LIST_DIR}/varno_format_bench.cpp)
target_link_libraries(varno_format_bench PRIVATE index_build dorvil_warnings)
set_target_properties(varno_format_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
