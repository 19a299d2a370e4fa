# VNPT-CA bridge: CMS signed data checked by the openssl tool.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/vnpt/cms_tool_test.cpp)

# The real agent's VNPT-CA bridge: a plugin-shaped WebSocket client on the TLS
# and plain ports, SoftHSM, stand-ins for the PIN window and the picker.
quilla_agent_tests(vnpt_agent_tests ${CMAKE_CURRENT_LIST_DIR}/vnpt/agent_test.cpp)
