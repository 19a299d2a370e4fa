#include "token/embedded_driver.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/driver_paths.hpp"
#include "platform/own_executable.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"

namespace quilla {

namespace {

bool entryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string FindEmbeddedDriver() {
    for (const char* name : {"QUILLA_DLL_PATH", "ORU_DLL_PATH"}) {
        std::string v = envSetting(name);
        if (entryExists(v)) {
            return v;
        }
    }
    auto exeDir = executableDir();
    for (const auto& candidate : embeddedDriverCandidates(exeDir ? *exeDir : std::string())) {
        if (entryExists(candidate)) {
            return candidate;
        }
    }
    return embeddedDriverFallback();
}

}  // namespace quilla
