// The web interface's files, compiled into the agent from frontend/dist.
#pragma once

#include <span>
#include <string_view>

namespace quilla {

struct EmbeddedFile {
    std::string_view path;  // below frontend/dist, "/"-separated: "index.html", "src/main.js"
    std::string_view contentType;
    std::string_view data;
};

// Every embedded file (defined by the generated source of cmake/EmbedFiles.cmake).
std::span<const EmbeddedFile> embeddedFiles();

// The file at `path` (no leading slash), or nullptr.
const EmbeddedFile* findEmbeddedFile(std::string_view path);

}  // namespace quilla
