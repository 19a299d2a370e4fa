# XML signatures: e-invoice and tax-declaration documents signed with a software
# key and checked by xmlsec1 and xmllint; the same signatures through
# TokenSigner on SoftHSM (the test program is also the token worker that the
# router starts).
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/xml_signature/xml_signature_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/xml_signature/xml_token_signature_test.cpp)
