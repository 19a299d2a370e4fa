# The online endpoints of the real agent (hub proxy, host registration, signing
# mode) against the fake hub.
quilla_agent_tests(online_api_tests ${CMAKE_CURRENT_LIST_DIR}/online/online_api_test.cpp)

# The hub proxy's pooled client against the fake hub, in one process.
add_executable(client_pool_tests ${CMAKE_CURRENT_LIST_DIR}/online/client_pool_test.cpp)
target_link_libraries(client_pool_tests PRIVATE quilla_support quilla_test_support GTest::gtest_main)
quilla_warnings(client_pool_tests)
quilla_discover_tests(client_pool_tests TIMEOUT 120)
