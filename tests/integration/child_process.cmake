# Child processes for real (platform/child_process): /bin/sh scripts as children.
add_executable(child_process_tests ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp)
target_link_libraries(child_process_tests PRIVATE quilla_platform GTest::gtest_main)
quilla_warnings(child_process_tests)
gtest_discover_tests(child_process_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 120)
