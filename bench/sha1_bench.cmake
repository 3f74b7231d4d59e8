# Throughput of the collision-detecting SHA-1 beside OpenSSL's plain SHA-1
# (see sha1_bench.sh, which adds sha1cdsum over the same bytes).
if(TARGET benchmark::benchmark)
  add_executable(sha1_bench ${CMAKE_CURRENT_LIST_DIR}/sha1_bench.cpp)
  target_link_libraries(sha1_bench PRIVATE base dep::crypto benchmark::benchmark dorvil_warnings)
  set_target_properties(sha1_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
