# The upload pack of a store's pending snapshots, timed alone for profiling;
# bench/snapshot_client.bench.js times generatePackfile beside git pack-objects.
add_executable(upload_pack_bench ${CMAKE_CURRENT_LIST_DIR}/upload_pack_bench.cpp)
target_link_libraries(upload_pack_bench PRIVATE codebase_snapshot_client snapvault dorvil_warnings)
set_target_properties(upload_pack_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
