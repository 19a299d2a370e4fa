# Driver discovery: candidate list, walk, module-format check, registrations.
if(TARGET quilla_test_support)
    add_executable(discovery_bench ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp)
    target_link_libraries(discovery_bench PRIVATE quilla_token quilla_test_support)
    quilla_warnings(discovery_bench)
endif()
