# The local certificate authority: files checked with the openssl tool, a TLS
# server checked with s_client, bad folders (some cases run as the user nobody).
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/local_tls/local_tls_test.cpp)
