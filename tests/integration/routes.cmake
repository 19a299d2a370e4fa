# The signing routes of the local API: the PDF helper client against the real
# helper and against misbehaving stand-ins.
add_executable(pdf_helper_client_tests ${CMAKE_CURRENT_LIST_DIR}/routes/pdf_helper_client_test.cpp)
target_link_libraries(pdf_helper_client_tests PRIVATE quilla_service quilla_test_support
                                                      GTest::gtest_main)
add_dependencies(pdf_helper_client_tests quilla-pdf-helper)
quilla_warnings(pdf_helper_client_tests)
quilla_discover_tests(pdf_helper_client_tests TIMEOUT 120)

# The file-signing route's work in process: both XML kinds, the text trailer,
# the refusals and the certificate rows, over a software key.
add_executable(file_signing_tests ${CMAKE_CURRENT_LIST_DIR}/routes/file_signing_test.cpp)
target_link_libraries(file_signing_tests PRIVATE quilla_service quilla_test_support
                                                 GTest::gtest_main)
add_dependencies(file_signing_tests quilla-pdf-helper)
quilla_warnings(file_signing_tests)
quilla_discover_tests(file_signing_tests TIMEOUT 120)

# The real agent's file-signing routes, locally and online through the fake hub
# to a token host of the test's own.
quilla_agent_tests(file_routes_agent_tests TOKEN_WORKER
                   ${CMAKE_CURRENT_LIST_DIR}/routes/file_routes_agent_test.cpp)

# The e-invoice service client against the fake service over HTTPS on loopback.
add_executable(vietinvoice_client_tests ${CMAKE_CURRENT_LIST_DIR}/routes/vietinvoice_client_test.cpp)
target_link_libraries(vietinvoice_client_tests PRIVATE quilla_service quilla_test_support
                                                       GTest::gtest_main)
quilla_warnings(vietinvoice_client_tests)
quilla_discover_tests(vietinvoice_client_tests TIMEOUT 120)

# The real agent's e-invoice link flow against the fake e-invoice service,
# locally and online through the fake hub.
quilla_agent_tests(sign_url_agent_tests TOKEN_WORKER
                   ${CMAKE_CURRENT_LIST_DIR}/routes/sign_url_agent_test.cpp)
