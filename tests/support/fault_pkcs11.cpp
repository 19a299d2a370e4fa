/*
 * Gives a test its own copy of the fault module, with the settings file written beside it before
 * the path is returned, so they are in place when the copy is loaded.
 */
#include "fault_pkcs11.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"

namespace quilla::test {

std::string makeFaultModule(const std::string& dir, const std::string& name,
                            const std::vector<std::string>& config) {
    std::string path = dir + "/" + name;
    std::error_code ec;
    // Overwriting allows a name to be reused.
    std::filesystem::copy_file(kFaultModule, path,
                               std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "copy fault module: " << ec.message();
    std::string text;
    for (const auto& line : config) {
        text += line + "\n";
    }
    writeFile(path + ".conf", text);
    return path;
}

}  // namespace quilla::test
