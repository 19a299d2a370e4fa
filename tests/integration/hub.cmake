# Hub client, token host and signing mode against the fake hub in tests/support;
# end to end over SoftHSM, where the host runs the real token router, whose
# workers are the test program started again with "--token-worker".
file(GLOB hub_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/hub/*_test.cpp)
list(FILTER hub_test_sources EXCLUDE REGEX "mode_test\\.cpp$")
quilla_integration_tests(${hub_test_sources} ${CMAKE_CURRENT_LIST_DIR}/hub/hub_softhsm_main.cpp)
target_include_directories(integration_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hub)

# The signing-mode tests talk to a real Secret Service: each runs inside its own
# D-Bus session with an unlocked gnome-keyring and its own HOME.
add_executable(hub_mode_tests ${CMAKE_CURRENT_LIST_DIR}/hub/signing_mode_test.cpp)
target_include_directories(hub_mode_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hub)
target_link_libraries(hub_mode_tests PRIVATE quilla_token quilla_test_support GTest::gtest_main)
quilla_warnings(hub_mode_tests)
set_target_properties(hub_mode_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/hub/with-keyring)
quilla_discover_tests(hub_mode_tests TIMEOUT 120)
