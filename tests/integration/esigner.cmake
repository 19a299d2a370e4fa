# The eSigner bridge's commands on a SoftHSM token through the token router and
# the signers; the test program is also the token worker the router starts.
add_executable(esigner_token_tests ${CMAKE_CURRENT_LIST_DIR}/esigner/esigner_token_test.cpp)
target_link_libraries(esigner_token_tests PRIVATE quilla_bridges quilla_test_support
                                                  quilla_worker_test_main)
add_dependencies(esigner_token_tests quilla-pdf-helper)
quilla_warnings(esigner_token_tests)
quilla_discover_tests(esigner_token_tests TIMEOUT 300)

# The eSigner port of the real agent (support/agent.hpp), each case in network
# and mount namespaces of its own.
quilla_agent_tests(esigner_agent_tests
                   ${CMAKE_CURRENT_LIST_DIR}/esigner_agent/esigner_agent_test.cpp)

# The real file dialog under a private Xvfb server.
add_executable(esigner_chooser_tests ${CMAKE_CURRENT_LIST_DIR}/esigner/file_chooser_test.cpp)
target_link_libraries(esigner_chooser_tests PRIVATE quilla_bridges quilla_test_support
                                                    GTest::gtest_main)
quilla_warnings(esigner_chooser_tests)
quilla_discover_tests(esigner_chooser_tests)
