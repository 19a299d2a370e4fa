# The MISA bridge's commands and signatures: the token service over SoftHSM with
# real token workers (the test program started with "--token-worker"), a
# stand-in prompt window, results checked by xmlsec1 and openssl.
file(GLOB misa_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/misa/*_test.cpp)
add_executable(misa_tests ${misa_test_sources})
target_link_libraries(misa_tests PRIVATE quilla_bridges quilla_test_support quilla_worker_test_main)
quilla_warnings(misa_tests)
quilla_discover_tests(misa_tests TIMEOUT 120)

# The MISA ports of the real agent (support/agent.hpp), each case in a network
# namespace of its own.
quilla_agent_tests(misa_agent_tests ${CMAKE_CURRENT_LIST_DIR}/misa_agent/misa_agent_test.cpp)
