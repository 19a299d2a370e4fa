# Child processes for real (platform/child_process): /bin/sh scripts as children.
quilla_integration_tests(${CMAKE_CURRENT_LIST_DIR}/child_process/child_process_test.cpp)
