# The PIN prompt: the agent's side against fake prompt programs, and the real
# native-prompt window driven under a private Xvfb server (each test starts its
# own, on a display number the server picks itself).
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/prompt/prompt_agent_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/prompt/prompt_window_test.cpp)
