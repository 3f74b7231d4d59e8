# Producer cost of spans with trace export (sampled and dropped) against the
# same spans without it, the cost of encoding an export request, and the
# driver that exports spans for the throughput comparison with the JavaScript
# SDK (snapshot_trace_export.bench.js).
if(TARGET benchmark::benchmark)
  add_executable(snapshot_trace_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_trace_bench.cpp)
  target_link_libraries(snapshot_trace_bench PRIVATE snapshot_trace base benchmark::benchmark dorvil_warnings)
endif()
# The export side of snapshot_trace_export.bench.js.
add_executable(snapshot_trace_export_driver ${CMAKE_CURRENT_LIST_DIR}/snapshot_trace_export_driver.cpp)
target_link_libraries(snapshot_trace_export_driver PRIVATE snapshot_trace base dorvil_warnings)
