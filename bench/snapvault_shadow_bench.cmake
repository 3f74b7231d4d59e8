# The shadow repository's existence test and the upload pack (see
# snapvault_shadow_bench.sh, which runs them beside git on the same ids).
add_executable(snapvault_shadow_bench ${CMAKE_CURRENT_LIST_DIR}/snapvault_shadow_bench.cpp)
target_link_libraries(snapvault_shadow_bench PRIVATE snapvault dorvil_warnings)
set_target_properties(snapvault_shadow_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
