# Secondary-index open and worktree comparison of the snapshot store (see
# snapvault_status_bench.sh, which runs them beside git on the same data).
add_executable(snapvault_status_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_status_bench.cpp)
target_link_libraries(snapvault_status_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_status_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
