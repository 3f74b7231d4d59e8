# The review context's JavaScript face: the `LocalTolmekContext` class and
# its conversions, as one static library for the workspace_native module.
add_library(workspace_native_tolmek STATIC
  ${CMAKE_CURRENT_LIST_DIR}/local_tolmek_context_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_tolmek_context.cpp)
target_include_directories(workspace_native_tolmek PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_tolmek PUBLIC tolmek_util base napi_bridge dep::napi dep::fmt PRIVATE dorvil_warnings)
