# Hub client, token host and signing mode against the fake hub in tests/support.
file(GLOB hub_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/hub/*_test.cpp)
list(FILTER hub_test_sources EXCLUDE REGEX "mode_test\\.cpp$")
add_executable(hub_tests ${hub_test_sources})
target_include_directories(hub_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hub)
target_link_libraries(hub_tests PRIVATE quilla_token quilla_test_support GTest::gtest_main)
quilla_warnings(hub_tests)
quilla_discover_tests(hub_tests TIMEOUT 120)

# The signing-mode tests talk to a real Secret Service: each runs inside its own
# D-Bus session with an unlocked gnome-keyring and its own HOME.
add_executable(hub_mode_tests ${CMAKE_CURRENT_LIST_DIR}/hub/signing_mode_test.cpp)
target_include_directories(hub_mode_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hub)
target_link_libraries(hub_mode_tests PRIVATE quilla_token quilla_test_support GTest::gtest_main)
quilla_warnings(hub_mode_tests)
set_target_properties(hub_mode_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/hub/with-keyring)
quilla_discover_tests(hub_mode_tests TIMEOUT 120)

# End to end over SoftHSM: the host runs the real token router, whose workers
# are this test program started again with "--token-worker".
add_executable(hub_token_tests ${CMAKE_CURRENT_LIST_DIR}/hub/hub_softhsm_main.cpp)
target_link_libraries(hub_token_tests PRIVATE quilla_token quilla_test_support quilla_worker_test_main)
quilla_warnings(hub_token_tests)
quilla_discover_tests(hub_token_tests TIMEOUT 120)
