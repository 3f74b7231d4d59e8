# The history upload's JavaScript face: the `GitHistorySession` class, its
# argument conversions and the result conversions it shares with the
# snapshot client.
add_library(workspace_native_history STATIC
  ${CMAKE_CURRENT_LIST_DIR}/git_history_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/git_history_session_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_results_convert.cpp)
target_include_directories(workspace_native_history PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_history PUBLIC history_session napi_bridge base dep::napi PRIVATE dorvil_warnings)
set_target_properties(workspace_native_history PROPERTIES POSITION_INDEPENDENT_CODE ON)
