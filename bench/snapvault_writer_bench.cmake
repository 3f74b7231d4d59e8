# Snapshot writes of a whole worktree (see snapvault_writer_bench.sh, which
# runs them beside git on the same trees).
add_executable(snapvault_writer_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_writer_bench.cpp)
target_link_libraries(snapvault_writer_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_writer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
