# The HTTP server kit, the local API and the USB token routes.
add_executable(http_kit_tests ${CMAKE_CURRENT_LIST_DIR}/local_api/http_kit_test.cpp)
target_link_libraries(http_kit_tests PRIVATE quilla_support quilla_test_support GTest::gtest_main)
quilla_warnings(http_kit_tests)
gtest_discover_tests(http_kit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
