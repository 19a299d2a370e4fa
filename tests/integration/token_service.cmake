# The token service and the PIN change over real token routers and workers
# (this test program started with "--token-worker"), SoftHSM and the fault module.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/token_service/status_stall_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/token_service/pin_change_test.cpp)
