# Driver discovery on this machine, and the smart-card reader watcher against a
# real pcscd with the virtual reader driver.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/discovery/real_modules_test.cpp)

# pcscd is one per machine: these tests never run in parallel with another
# user of it, and each runs in namespaces of its own (a private network for the
# virtual reader's fixed port, a private /run/pcscd for pcscd's socket).
add_executable(pcsc_integration_tests ${CMAKE_CURRENT_LIST_DIR}/discovery/pcsc_watcher_test.cpp)
target_link_libraries(pcsc_integration_tests PRIVATE quilla_token quilla_test_support
                                                     GTest::gtest_main)
quilla_warnings(pcsc_integration_tests)
quilla_test_timeout(pcsc_timeout 120)
foreach(name ReadersAppearAndACardRaisesTheRevision
             WithoutPcscdTheFailureShowsAndTheWatcherKeepsRetrying
             NoReaderAttachedIsNoFailure)
    add_test(NAME PcscWatcher.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pcscd-sandbox
                     $<TARGET_FILE:pcsc_integration_tests> --gtest_filter=PcscWatcher.${name})
    set_tests_properties(PcscWatcher.${name} PROPERTIES
                         LABELS integration RESOURCE_LOCK pcscd TIMEOUT ${pcsc_timeout})
endforeach()
