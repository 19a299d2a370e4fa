# The MISA bridge's commands and signatures: the token service over SoftHSM with
# real token workers (the test program started with "--token-worker"), a
# stand-in prompt window, results checked by xmlsec1 and openssl.
file(GLOB misa_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/misa/*_test.cpp)
quilla_integration_tests(${misa_test_sources})

# The MISA ports of the real agent (support/agent.hpp), each case in a network
# namespace of its own.
quilla_agent_tests(misa_agent_tests ${CMAKE_CURRENT_LIST_DIR}/misa_agent/misa_agent_test.cpp)
