# The real agent when descriptors, libraries or memory run short: idle
# connections at its open-files limit, libraries that cannot be opened, silent
# WebSockets, the memory budget; each case in network and mount namespaces of
# its own.
quilla_agent_tests(resources_agent_tests
                   ${CMAKE_CURRENT_LIST_DIR}/resources/resources_agent_test.cpp)
