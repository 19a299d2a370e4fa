# The certificate picker: the agent's run of it against a stand-in that answers
# what each test tells it, and the real IdentityChooser window driven under a
# private Xvfb server (each test starts its own).
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/identity_chooser/chooser_run_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/identity_chooser/chooser_window_test.cpp)
