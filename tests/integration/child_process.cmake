# Child processes for real (platform/child_process): /bin/sh scripts as children.
add_executable(child_process_tests ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp)
target_link_libraries(child_process_tests PRIVATE quilla_platform quilla_test_support GTest::gtest_main)
quilla_warnings(child_process_tests)
quilla_discover_tests(child_process_tests TIMEOUT 120)
