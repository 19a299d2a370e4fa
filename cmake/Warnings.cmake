# Warnings for every target of ours; -Werror when QUILLA_WERROR is on (CI turns it on).
option(QUILLA_WERROR "Treat warnings as errors" OFF)

function(quilla_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                                             $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                                             -Wcast-align -Wformat=2)
    if(QUILLA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
