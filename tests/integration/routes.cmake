# The signing routes of the local API in this process: the PDF helper client
# against the real helper and against misbehaving stand-ins; the file-signing
# route's work (both XML kinds, the text trailer, the refusals and the
# certificate rows) over a software key; the e-invoice service client against
# the fake service over HTTPS on loopback.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/routes/pdf_helper_client_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/routes/file_signing_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/routes/vietinvoice_client_test.cpp)

# The real agent's file-signing routes, locally and online through the fake hub
# to a token host of the test's own; its e-invoice link flow against the fake
# e-invoice service, locally and online through the fake hub.
quilla_agent_tests(file_routes_agent_tests TOKEN_WORKER
                   ${CMAKE_CURRENT_LIST_DIR}/routes/file_routes_agent_test.cpp)
quilla_agent_tests(sign_url_agent_tests TOKEN_WORKER
                   ${CMAKE_CURRENT_LIST_DIR}/routes/sign_url_agent_test.cpp)
