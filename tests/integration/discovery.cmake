# Driver discovery on this machine and the smart-card reader watcher against a
# real pcscd with the virtual reader driver.
add_executable(discovery_integration_tests
    ${CMAKE_CURRENT_LIST_DIR}/discovery/real_modules_test.cpp)
target_link_libraries(discovery_integration_tests PRIVATE quilla_token quilla_test_support
                                                          GTest::gtest_main)
quilla_warnings(discovery_integration_tests)
gtest_discover_tests(discovery_integration_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration)
