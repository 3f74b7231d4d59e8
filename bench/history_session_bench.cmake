# History upload cycles against a loopback server, beside the bare compute
# step (run with bench/history_session_bench.sh).
add_executable(history_session_bench ${CMAKE_CURRENT_LIST_DIR}/history_session_bench.cpp)
target_link_libraries(history_session_bench PRIVATE history_session dep::fmt dorvil_warnings)
