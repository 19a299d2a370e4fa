# Deadlines that hold through name lookups: the HTTP client, the pooled client
# and the WebSocket client against a name server that never answers, in this
# process, in network and mount namespaces of its own (tests/support/pcscd-sandbox
# gives both; the case mounts its own resolver file).
add_executable(lookup_deadline_tests ${CMAKE_CURRENT_LIST_DIR}/deadlines/lookup_deadline_test.cpp)
target_link_libraries(lookup_deadline_tests PRIVATE quilla_support quilla_test_support
                                                    GTest::gtest_main)
set_target_properties(lookup_deadline_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/pcscd-sandbox)
quilla_warnings(lookup_deadline_tests)
gtest_discover_tests(lookup_deadline_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS integration TIMEOUT 120)
