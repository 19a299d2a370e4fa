# Deadlines that hold through name lookups: the HTTP client, the pooled client
# and the WebSocket client against a name server that never answers, in this
# process, in network and mount namespaces of its own (tests/support/pcscd-sandbox
# gives both; the case mounts its own resolver file).
quilla_agent_tests(lookup_deadline_tests
                   ${CMAKE_CURRENT_LIST_DIR}/deadlines/lookup_deadline_test.cpp)
