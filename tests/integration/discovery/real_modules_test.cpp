// Discovery on this machine as it is installed: OpenSC's modules in the
// multiarch pkcs11 folder, SoftHSM through its p11-kit registration, and none
// of p11-kit's own modules or pkcs11-spy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/discovery_paths.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/token_discovery.hpp"

namespace quilla {
namespace {

namespace fs = std::filesystem;

std::string name(const std::string& p) {
    return fs::path(p).filename().string();
}

TEST(RealModules, SoftHsmComesFromItsRegistrationAndNonDriversAreLeftOut) {
    test::EnvGuard env;
    env.unset("QUILLA_DLL_PATH");
    env.unset("ORU_DLL_PATH");
    test::TempDir home;
    env.set("HOME", home.path());

    auto candidates = driverCandidates("");
    std::string report;
    for (const auto& c : candidates) {
        report += "  " + c + "\n";
    }
    std::string softhsm = fs::canonical(test::kSoftHsmModule).string();
    auto at = [&](const std::string& path) {
        return std::find(candidates.begin(), candidates.end(), path) - candidates.begin();
    };
    ASSERT_LT(at(softhsm), std::ssize(candidates)) << report;
    // The registration names an absolute path; OpenSC's registration names a
    // relative one and its module comes from the walk of the pkcs11 folder.
    std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    ASSERT_TRUE(fs::exists(opensc));
    EXPECT_LT(at(opensc), at(softhsm)) << report;
    for (const auto& c : candidates) {
        EXPECT_TRUE(fs::path(c).is_absolute()) << c;
        EXPECT_TRUE(fs::is_regular_file(c)) << c;
        EXPECT_FALSE(isNonTokenModule(c)) << c;
        for (const char* bad : {"p11-kit", "pkcs11-spy"}) {
            EXPECT_EQ(name(c).find(bad), std::string::npos) << report;
        }
        EXPECT_EQ(std::count(candidates.begin(), candidates.end(), c), 1) << c;
    }
    // The same modules come out of the installed-module search directly, each
    // accepted by the object-format check.
    for (const auto& m : installedMacMiddleware()) {
        EXPECT_TRUE(nativePKCS11(m, hostArchitecture())) << m;
    }
}

TEST(RealModules, AUserRegistrationUnderHomeIsRead) {
    test::EnvGuard env;
    env.unset("QUILLA_DLL_PATH");
    env.unset("ORU_DLL_PATH");
    test::TempDir home;
    env.set("HOME", home.path());
    fs::create_directories(home.file(".config/pkcs11/modules"));
    fs::copy_file(fs::canonical(test::kSoftHsmModule), home.file("mine.so"));
    test::writeFile(home.file(".config/pkcs11/modules/mine.module"),
                    "module: " + home.file("mine.so") + "\n");
    auto candidates = driverCandidates("");
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), fs::canonical(home.file("mine.so")).string());
}

}  // namespace
}  // namespace quilla
