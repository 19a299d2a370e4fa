# One JSON message of 300,000 distinct keys at every entry point of the real
# agent that reads JSON of that size, against the S-Invoice bridge's reader
# (json_keys_bench, run it with bench/run-json-keys); see bench/README.md.
if(TARGET quilla_test_support)
    add_executable(json_keys_bench ${CMAKE_CURRENT_LIST_DIR}/json_keys_bench.cpp)
    target_link_libraries(json_keys_bench PRIVATE quilla_bridges quilla_test_support)
    add_dependencies(json_keys_bench oru-desktop quilla-pdf-helper)
    quilla_warnings(json_keys_bench)
endif()
