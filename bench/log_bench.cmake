# Cost of disabled and enabled log events.
if(TARGET benchmark::benchmark)
  add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
  target_link_libraries(log_bench PRIVATE base benchmark::benchmark dorvil_warnings)
endif()
