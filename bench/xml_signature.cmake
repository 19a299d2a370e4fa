# E-invoice XML signature of invoices from 0.2 to 32 MiB, timed against xmlsec1
# by bench/xml_signature.sh (xml_signature_bench run).
if(TARGET quilla_test_support)
    add_executable(xml_signature_bench ${CMAKE_CURRENT_LIST_DIR}/xml_signature_bench.cpp)
    target_link_libraries(xml_signature_bench PRIVATE quilla_service quilla_test_support)
    quilla_warnings(xml_signature_bench)
endif()
