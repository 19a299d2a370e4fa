/*
 * Looks an embedded file up by exact path, scanning the table in order.
 */
#include "service/web_files.hpp"

namespace quilla {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
    for (const auto& f : embeddedFiles()) {
        if (f.path == path) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace quilla
