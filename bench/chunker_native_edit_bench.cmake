# The edit step of the chunker module: one edit on 10 MB, long runs of edits (run the binary directly).
add_executable(chunker_native_edit_bench ${CMAKE_CURRENT_LIST_DIR}/chunker_native_edit_bench.cpp)
target_link_libraries(chunker_native_edit_bench PRIVATE chunker_service dorvil_warnings)
