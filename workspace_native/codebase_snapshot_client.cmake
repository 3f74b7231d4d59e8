# The snapshot client's JavaScript face: the `CodebaseSnapshotClient` class,
# its bodies, log dispatcher and conversions, as one static library for the
# workspace_native module.
add_library(workspace_native_snapshot STATIC
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_client_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_client_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_client_service.cpp)
target_include_directories(workspace_native_snapshot PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_snapshot PUBLIC codebase_snapshot_client codebase_snapshot_manager snapshot_trace
                      napi_bridge base dep::napi dep::fmt PRIVATE dorvil_warnings)
set_target_properties(workspace_native_snapshot PROPERTIES POSITION_INDEPENDENT_CODE ON)
