# The upload pack of a store's pending snapshots (see upload_pack_bench.sh,
# which runs it beside git pack-objects over the same objects).
add_executable(upload_pack_bench ${CMAKE_CURRENT_LIST_DIR}/upload_pack_bench.cpp)
target_link_libraries(upload_pack_bench PRIVATE codebase_snapshot_client snapvault dorvil_warnings)
set_target_properties(upload_pack_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
