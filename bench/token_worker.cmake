# Token worker: a "sign" through the agent's own worker (oru-desktop
# --token-worker) against pkcs11-tool --sign, with a bare C client of the same
# PKCS#11 calls beside them. Run it with bench/run-token-worker.
add_executable(token_floor_client ${CMAKE_CURRENT_LIST_DIR}/token_floor_client.c)
target_link_libraries(token_floor_client PRIVATE PkgConfig::P11KIT ${CMAKE_DL_LIBS})
quilla_warnings(token_floor_client)
add_executable(token_worker_bench ${CMAKE_CURRENT_LIST_DIR}/token_worker_bench.cpp)
target_link_libraries(token_worker_bench PRIVATE quilla_token)
add_dependencies(token_worker_bench oru-desktop token_floor_client)
quilla_warnings(token_worker_bench)
