# The git client's JavaScript face: the `GitClient` class.
add_library(workspace_native_git_client STATIC ${CMAKE_CURRENT_LIST_DIR}/git_client.cpp)
target_include_directories(workspace_native_git_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_git_client PUBLIC git_access workspace_native_tolmek napi_bridge base dep::napi dep::fmt PRIVATE dorvil_warnings)
