# The S-Invoice ports of the real agent (support/agent.hpp), each case in a
# network namespace of its own.
quilla_agent_tests(sinvoice_agent_tests
                   ${CMAKE_CURRENT_LIST_DIR}/sinvoice/sinvoice_agent_test.cpp)

# The S-Invoice server's deadlines on a free loopback port, with short limits.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/sinvoice/sinvoice_listener_test.cpp)
