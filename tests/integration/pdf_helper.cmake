# quilla-pdf-helper over its real pipes, with pdfsig, qpdf and openssl as the
# independent checkers of every signed output; plus its areas called directly.
file(GLOB pdf_helper_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pdf_helper/*.cpp)
add_executable(pdf_helper_tests ${pdf_helper_test_sources})
target_link_libraries(pdf_helper_tests PRIVATE quilla_pdfsign quilla_test_support
                                               GTest::gtest_main)
add_dependencies(pdf_helper_tests quilla-pdf-helper)
quilla_warnings(pdf_helper_tests)
quilla_discover_tests(pdf_helper_tests)
