# The eSigner bridge's commands on a SoftHSM token through the token router and
# the signers (the test program is also the token worker the router starts),
# and the real file dialog under a private Xvfb server.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/esigner/esigner_token_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/esigner/file_chooser_test.cpp)

# The eSigner port of the real agent (support/agent.hpp), each case in network
# and mount namespaces of its own.
quilla_agent_tests(esigner_agent_tests
                   ${CMAKE_CURRENT_LIST_DIR}/esigner/esigner_agent_test.cpp)
