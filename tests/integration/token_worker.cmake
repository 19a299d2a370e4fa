# Token worker: the real oru-desktop "--token-worker" against SoftHSM, the
# fault-injecting module and pkcs11-spy. The test program is itself a token
# worker when started with "--token-worker" (callTokenWorker starts itself).
# Token router and signers: real workers (this test program again), SoftHSM,
# the fault module as slow, failing or misbehaving drivers.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/token_worker/token_worker_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/token_worker/token_router_test.cpp)
