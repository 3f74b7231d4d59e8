# The edit step of the chunker module on a 10 MB text (run the binary directly).
add_executable(chunker_native_edit_bench ${CMAKE_CURRENT_LIST_DIR}/chunker_native_edit_bench.cpp)
target_link_libraries(chunker_native_edit_bench PRIVATE chunker_service dorvil_warnings)
