# The token service and the PIN change over real token routers and workers
# (this test program started with "--token-worker"), SoftHSM and the fault module.
add_executable(token_service_tests ${CMAKE_CURRENT_LIST_DIR}/token_service/status_stall_test.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/token_service/pin_change_test.cpp)
target_link_libraries(token_service_tests PRIVATE quilla_service quilla_test_support
                                                  quilla_worker_test_main)
quilla_warnings(token_service_tests)
quilla_discover_tests(token_service_tests TIMEOUT 120)
