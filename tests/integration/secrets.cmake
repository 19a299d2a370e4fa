# PINs do not stay in the real agent's memory once their request is answered:
# the request bodies and messages that carry one, and the PIN window's answer.
quilla_agent_tests(pin_memory_tests ${CMAKE_CURRENT_LIST_DIR}/secrets/pin_memory_test.cpp)
