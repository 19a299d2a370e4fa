# Hostile input at every entry point of the real agent (a message nested a
# million levels deep to each bridge, the local API and from the hub), and a
# certificate without expiry through every bridge.
quilla_agent_tests(hostile_input_tests
                   ${CMAKE_CURRENT_LIST_DIR}/hostile_input/hostile_input_test.cpp)
