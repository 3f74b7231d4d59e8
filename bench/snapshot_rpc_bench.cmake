# Pacing accuracy and unpaced upload throughput of the snapshot service client
# against loopback node peers (see snapshot_rpc_bench.cpp).
set(snapshot_rpc_tests ${PROJECT_SOURCE_DIR}/components/codebase_snapshot_rpc/tests)
add_executable(snapshot_rpc_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_rpc_bench.cpp
                                  ${snapshot_rpc_tests}/peer_process.cpp)
target_include_directories(snapshot_rpc_bench PRIVATE ${snapshot_rpc_tests})
target_compile_definitions(snapshot_rpc_bench PRIVATE
  DORVIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DORVIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(snapshot_rpc_bench PRIVATE codebase_snapshot_rpc dorvil_warnings)
