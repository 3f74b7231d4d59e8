# Blob ingest and SHA-1 throughput of the snapshot store (see
# snapvault_ingest_bench.sh, which runs them beside git on the same data).
add_executable(snapvault_ingest_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_ingest_bench.cpp)
target_link_libraries(snapvault_ingest_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_ingest_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
