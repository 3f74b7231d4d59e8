# The Merkle client's JavaScript face: the tree reads, conversions and the
# `MerkleClient` class, as one static library for the workspace_native module.
add_library(workspace_native_merkle STATIC
  ${CMAKE_CURRENT_LIST_DIR}/merkle_client_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merkle_client_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merkle_client.cpp)
target_include_directories(workspace_native_merkle PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(workspace_native_merkle PUBLIC merkle_tree base napi_bridge dep::napi dep::fmt PRIVATE dorvil_warnings)
set_target_properties(workspace_native_merkle PROPERTIES POSITION_INDEPENDENT_CODE ON)

# A test-only module that poisons a client's tree lock, as a failed tree
# update would (build/merkle_client_probe.node); never shipped.
dorvil_napi_module(merkle_client_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/merkle_client_probe.cpp
                   DEPS workspace_native_merkle)

# The tree reads over hand-made trees.
add_executable(workspace_native_merkle_tests ${CMAKE_CURRENT_LIST_DIR}/tests/merkle_client_service_test.cpp)
target_link_libraries(workspace_native_merkle_tests PRIVATE workspace_native_merkle GTest::gtest GTest::gtest_main
                      dorvil_warnings)
gtest_discover_tests(workspace_native_merkle_tests PROPERTIES LABELS workspace_native_merkle DISCOVERY_TIMEOUT 60)
