# quilla-pdf-helper over its real pipes, with pdfsig, qpdf and openssl as the
# independent checkers of every signed output; plus its areas called directly.
file(GLOB pdf_helper_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pdf_helper/*.cpp)
quilla_integration_tests(${pdf_helper_test_sources})
