# Pack reading and repack of the snapshot store (see snapvault_read_bench.sh,
# which runs them beside git on the same data).
add_executable(snapvault_read_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_read_bench.cpp)
target_link_libraries(snapvault_read_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_read_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
