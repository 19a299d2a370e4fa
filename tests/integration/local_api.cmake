# The HTTP server kit and client over real loopback sockets.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/local_api/http_kit_test.cpp)

# The real agent: each case in a network namespace of its own (the API port is
# fixed) with its own HOME and SoftHSM token folder.
add_executable(local_api_tests ${CMAKE_CURRENT_LIST_DIR}/local_api/local_api_test.cpp)
target_link_libraries(local_api_tests PRIVATE quilla_support quilla_test_support GTest::gtest_main)
quilla_warnings(local_api_tests)
add_dependencies(local_api_tests oru-desktop)
quilla_test_timeout(local_api_timeout 120)
foreach(name StartsScansAndShowsTheToken ARescanFindsASecondToken PINChangeThroughTheRoute
             BadInputChangesNothingOnTheToken SelectingAToken UpdateCheckWebFilesAndBrowser
             ExitsWithAnErrorWhenThePortIsTaken OnlyTheExactWorkerArgumentMakesAWorker
             UnknownApiPathsAreNotFound RequestFramingAndBodyLimits
             SilentAndIdleConnectionsAreClosed OtherSitesCannotDriveTheRoutesThatChangeSomething
             TheAgentsOwnPageReachesTheUSBTokenRoutes
             StartUpRaisesTheFilesLimitAndDropsInheritedDescriptors)
    add_test(NAME LocalAPI.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pcscd-sandbox
                     $<TARGET_FILE:local_api_tests> --gtest_filter=Agent.${name})
    set_tests_properties(LocalAPI.${name} PROPERTIES LABELS integration
                                                     TIMEOUT ${local_api_timeout})
endforeach()
add_test(NAME LocalAPI.ReadersOfPcscdShowInTheStatus
         COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pcscd-sandbox
                 $<TARGET_FILE:local_api_tests> --gtest_filter=Agent.ReadersOfPcscdShowInTheStatus)
set_tests_properties(LocalAPI.ReadersOfPcscdShowInTheStatus PROPERTIES
                     LABELS integration RESOURCE_LOCK pcscd TIMEOUT ${local_api_timeout})
