# The online endpoints of the real agent (hub proxy, host registration, signing
# mode) against the fake hub.
quilla_agent_tests(online_api_tests ${CMAKE_CURRENT_LIST_DIR}/online/online_api_test.cpp)

# The hub proxy's pooled client against the fake hub, in one process.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/online/client_pool_test.cpp)
