# Compiles the files of a folder into a static library: each file becomes a
# byte array with its path below the folder and a content type chosen by its
# extension. The library defines quilla::embeddedFiles() (service/web_files.hpp).
#
#   quilla_embed_files(<library> <folder> <include folder of service/web_files.hpp>)
function(quilla_embed_files library folder include_dir)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
    list(SORT files)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${library}_files.cpp)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFilesGenerate.cmake
        DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedFilesGenerate.cmake
        COMMENT "Embedding the files of ${folder}"
        VERBATIM)
    add_library(${library} STATIC ${out})
    target_include_directories(${library} PRIVATE ${include_dir})
endfunction()
