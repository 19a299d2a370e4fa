# VNPT-CA bridge: CMS signed data checked by the openssl tool.
add_executable(vnpt_cms_tool_tests ${CMAKE_CURRENT_LIST_DIR}/vnpt/cms_tool_test.cpp)
target_link_libraries(vnpt_cms_tool_tests PRIVATE quilla_bridges quilla_test_support GTest::gtest_main)
quilla_warnings(vnpt_cms_tool_tests)
quilla_discover_tests(vnpt_cms_tool_tests)

# The real agent's VNPT-CA bridge: a plugin-shaped WebSocket client on the TLS
# and plain ports, SoftHSM, stand-ins for the PIN window and the picker.
quilla_agent_tests(vnpt_agent_tests ${CMAKE_CURRENT_LIST_DIR}/vnpt/agent_test.cpp)
