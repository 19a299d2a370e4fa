# XML signatures: e-invoice and tax-declaration documents signed with a software
# key and checked by xmlsec1 and xmllint.
add_executable(xml_signature_tests ${CMAKE_CURRENT_LIST_DIR}/xml_signature_test.cpp)
target_link_libraries(xml_signature_tests PRIVATE quilla_bridges quilla_test_support GTest::gtest_main)
quilla_warnings(xml_signature_tests)
gtest_discover_tests(xml_signature_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
