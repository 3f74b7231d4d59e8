# Producer cost of spans with trace export (sampled and dropped) against the
# same spans without it, and the cost of encoding an export request.
if(TARGET benchmark::benchmark)
  add_executable(snapshot_trace_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_trace_bench.cpp)
  target_link_libraries(snapshot_trace_bench PRIVATE snapshot_trace base benchmark::benchmark dorvil_warnings)
endif()
