# Index build, overlay update and reset timings (run with bench/varno_build_bench.sh).
add_executable(varno_build_bench ${CMAKE_CURRENT_LIST_DIR}/varno_build_bench.cpp)
target_link_libraries(varno_build_bench PRIVATE index_manager dorvil_warnings)
