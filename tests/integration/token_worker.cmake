# Token worker: the real oru-desktop "--token-worker" against SoftHSM, the
# fault-injecting module and pkcs11-spy. The test program is itself a token
# worker when started with "--token-worker" (callTokenWorker starts itself).
add_executable(token_worker_tests ${CMAKE_CURRENT_SOURCE_DIR}/integration/token_worker_test.cpp)
target_link_libraries(token_worker_tests PRIVATE quilla_token quilla_test_support quilla_worker_test_main)
quilla_warnings(token_worker_tests)
add_dependencies(token_worker_tests oru-desktop)
quilla_discover_tests(token_worker_tests TIMEOUT 120)

# Token router and signers: real workers (this test program again), SoftHSM,
# the fault module as slow, failing or misbehaving drivers.
add_executable(token_router_tests ${CMAKE_CURRENT_SOURCE_DIR}/integration/token_router_test.cpp)
target_link_libraries(token_router_tests PRIVATE quilla_token quilla_test_support quilla_worker_test_main)
quilla_warnings(token_router_tests)
quilla_discover_tests(token_router_tests TIMEOUT 120)
