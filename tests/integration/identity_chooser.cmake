# The certificate picker: the agent's run of it against a stand-in that answers
# what each test tells it, and the real IdentityChooser window driven under a
# private Xvfb server (each test starts its own).
add_executable(chooser_run_tests ${CMAKE_CURRENT_LIST_DIR}/identity_chooser/chooser_run_test.cpp)
target_link_libraries(chooser_run_tests PRIVATE quilla_bridges quilla_test_support GTest::gtest_main)
quilla_warnings(chooser_run_tests)
quilla_discover_tests(chooser_run_tests)

add_executable(chooser_window_tests
               ${CMAKE_CURRENT_LIST_DIR}/identity_chooser/chooser_window_test.cpp)
target_link_libraries(chooser_window_tests PRIVATE quilla_bridges quilla_test_support
                                                   GTest::gtest_main)
add_dependencies(chooser_window_tests IdentityChooser)
quilla_warnings(chooser_window_tests)
quilla_discover_tests(chooser_window_tests)
