# The grep client's JavaScript face: conversions and the `GrepClient` class,
# as one static library for the workspace_native module.
add_library(workspace_native_grep STATIC
  ${CMAKE_CURRENT_LIST_DIR}/grep_client_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grep_client.cpp)
target_include_directories(workspace_native_grep PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_grep PUBLIC grep_service managed_workspaces base napi_bridge dep::napi dep::fmt PRIVATE dorvil_warnings)
set_target_properties(workspace_native_grep PROPERTIES POSITION_INDEPENDENT_CODE ON)
