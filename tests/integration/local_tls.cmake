# The local certificate authority: files checked with the openssl tool, a TLS
# server checked with s_client, bad folders (some cases run as the user nobody).
add_executable(local_tls_tests ${CMAKE_CURRENT_LIST_DIR}/local_tls_test.cpp)
target_link_libraries(local_tls_tests PRIVATE quilla_service quilla_test_support GTest::gtest_main)
quilla_warnings(local_tls_tests)
quilla_discover_tests(local_tls_tests PROPERTIES ENVIRONMENT TZ=UTC)
