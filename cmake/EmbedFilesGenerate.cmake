# Script mode: writes OUT, a C++ file holding every file below FOLDER.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${FOLDER}/*")
list(SORT files)

function(content_type path result)
    string(TOLOWER "${path}" lower)
    get_filename_component(ext "${lower}" LAST_EXT)
    set(types
        ".html=text/html\; charset=utf-8" ".htm=text/html\; charset=utf-8"
        ".js=text/javascript\; charset=utf-8" ".mjs=text/javascript\; charset=utf-8"
        ".css=text/css\; charset=utf-8" ".json=application/json" ".map=application/json"
        ".svg=image/svg+xml" ".png=image/png" ".jpg=image/jpeg" ".jpeg=image/jpeg"
        ".gif=image/gif" ".webp=image/webp" ".ico=image/vnd.microsoft.icon"
        ".txt=text/plain\; charset=utf-8" ".woff=font/woff" ".woff2=font/woff2"
        ".ttf=font/ttf" ".wasm=application/wasm" ".pdf=application/pdf" ".xml=text/xml\; charset=utf-8")
    set(type "application/octet-stream")
    foreach(entry IN LISTS types)
        string(FIND "${entry}" "=" eq)
        string(SUBSTRING "${entry}" 0 ${eq} e)
        math(EXPR from "${eq} + 1")
        string(SUBSTRING "${entry}" ${from} -1 t)
        if(ext STREQUAL e)
            set(type "${t}")
        endif()
    endforeach()
    set(${result} "${type}" PARENT_SCOPE)
endfunction()

set(body "// Generated from ${FOLDER}; do not edit.\n#include \"service/web_files.hpp\"\n\nnamespace quilla {\nnamespace {\n")
set(table "")
set(index 0)
foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${FOLDER}" "${f}")
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    content_type("${rel}" type)
    string(APPEND body "const char file${index}[] = {${bytes} 0};\n")
    string(APPEND table "    {\"${rel}\", \"${type}\", std::string_view(file${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const EmbeddedFile files[] = {\n${table}    {\"\", \"\", std::string_view()},\n};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> embeddedFiles() {\n    return std::span<const EmbeddedFile>(files, ${index});\n}\n}  // namespace quilla\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
