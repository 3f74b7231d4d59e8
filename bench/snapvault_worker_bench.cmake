# Snapshotter worker start-up, scan lane and one-file snapshot (see
# snapvault_worker_bench.sh, which runs them beside git on the same data).
add_executable(snapvault_worker_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_worker_bench.cpp)
target_link_libraries(snapvault_worker_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_worker_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
