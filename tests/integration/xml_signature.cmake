# XML signatures: e-invoice and tax-declaration documents signed with a software
# key and checked by xmlsec1 and xmllint.
add_executable(xml_signature_tests ${CMAKE_CURRENT_LIST_DIR}/xml_signature_test.cpp)
target_link_libraries(xml_signature_tests PRIVATE quilla_bridges quilla_test_support GTest::gtest_main)
quilla_warnings(xml_signature_tests)
quilla_discover_tests(xml_signature_tests)

# The same signatures through TokenSigner on SoftHSM; the test program is also
# the token worker that the router starts.
add_executable(xml_token_signature_tests ${CMAKE_CURRENT_LIST_DIR}/xml_token_signature_test.cpp)
target_link_libraries(xml_token_signature_tests PRIVATE quilla_bridges quilla_test_support quilla_worker_test_main)
quilla_warnings(xml_token_signature_tests)
quilla_discover_tests(xml_token_signature_tests TIMEOUT 120)
