# The agent when descriptors and memory run short: a portal beside 1,100
# silent WebSockets, and ten 32 MiB MISA messages at once (resources_bench,
# run it with bench/run-resources); see bench/README.md.
if(TARGET quilla_test_support)
    add_executable(resources_bench ${CMAKE_CURRENT_LIST_DIR}/resources_bench.cpp)
    target_link_libraries(resources_bench PRIVATE quilla_support quilla_test_support)
    add_dependencies(resources_bench oru-desktop)
    quilla_warnings(resources_bench)
endif()
