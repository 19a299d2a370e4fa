# The PIN prompt: the agent's side against fake prompt programs, and the real
# native-prompt window driven under a private Xvfb server.
add_executable(prompt_agent_tests ${CMAKE_CURRENT_LIST_DIR}/prompt_agent_test.cpp)
target_link_libraries(prompt_agent_tests PRIVATE quilla_bridges quilla_test_support GTest::gtest_main)
quilla_warnings(prompt_agent_tests)
quilla_discover_tests(prompt_agent_tests)

add_executable(prompt_window_tests ${CMAKE_CURRENT_LIST_DIR}/prompt_window_test.cpp)
target_link_libraries(prompt_window_tests PRIVATE quilla_bridges quilla_test_support
                                                  GTest::gtest_main)
add_dependencies(prompt_window_tests native-prompt)
quilla_warnings(prompt_window_tests)
# Each test starts its own Xvfb on a display number the server picks itself.
quilla_discover_tests(prompt_window_tests)
