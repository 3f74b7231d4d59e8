# The text diff's JavaScript face: the `DiffClient` class.
add_library(workspace_native_diff STATIC ${CMAKE_CURRENT_LIST_DIR}/diff_client.cpp)
target_include_directories(workspace_native_diff PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_diff PUBLIC text_diff workspace_native_tolmek napi_bridge dep::napi PRIVATE dorvil_warnings)
