# The MISA bridge's commands and signatures: the token service over SoftHSM with
# real token workers (the test program started with "--token-worker"), a
# stand-in prompt window, results checked by xmlsec1 and openssl.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/misa/misa_names_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/misa/misa_sign_test.cpp)

# The MISA ports of the real agent (support/agent.hpp), each case in a network
# namespace of its own.
quilla_agent_tests(misa_agent_tests ${CMAKE_CURRENT_LIST_DIR}/misa/misa_agent_test.cpp)
