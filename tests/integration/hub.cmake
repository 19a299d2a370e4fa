# Hub client, token host and signing mode against the fake hub in tests/support.
file(GLOB hub_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/hub/*_test.cpp)
list(FILTER hub_test_sources EXCLUDE REGEX "mode_test\\.cpp$")
add_executable(hub_tests ${hub_test_sources})
target_include_directories(hub_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hub)
target_link_libraries(hub_tests PRIVATE quilla_token quilla_test_support GTest::gtest_main)
quilla_warnings(hub_tests)
gtest_discover_tests(hub_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT 120)
