# The git graph's JavaScript face: the `GitGraph` class.
add_library(workspace_native_git_graph STATIC ${CMAKE_CURRENT_LIST_DIR}/git_graph_class.cpp)
target_include_directories(workspace_native_git_graph PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_git_graph PUBLIC git_graph workspace_native_tolmek napi_bridge base dep::napi PRIVATE dorvil_warnings)
