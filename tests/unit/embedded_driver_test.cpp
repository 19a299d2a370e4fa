/*
 * Tests where the PKCS#11 driver library is looked for. The first test fixes the ordered candidate
 * list for a known and an unknown executable folder. The second shows how the two environment
 * variables override that search, and the third shows that the current folder plays no part in it.
 * The last two change process-wide state, the environment and the working folder, so they hold an
 * EnvGuard and put the folder back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/driver_paths.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "token/embedded_driver.hpp"

namespace quilla {
namespace {

using test::EnvGuard;

TEST(EmbeddedDriver, CandidatesBesideExecutableThenInstallation) {
    auto c = embeddedDriverCandidates("/x/app/bin");
    // Order and repeats both count: the first library in bin is listed twice, and dropping the
    // repeat would break the comparison.
    std::vector<std::string> want = {
        "/x/app/bin/libquilla_pkcs11.so",
        "/x/app/lib/libquilla_pkcs11.so",
        "/x/app/bin/libquilla_pkcs11.so",
        "/x/app/share/libquilla_pkcs11.so",
        "/x/app/bin/oru_csp11_v1.so",
        "/x/app/lib/oru_csp11_v1.so",
        "/opt/quillasign/lib/libquilla_pkcs11.so",
        "/opt/quillasign/bin/libquilla_pkcs11.so",
        "/opt/quillasign/lib/oru_csp11_v1.so",
    };
    EXPECT_EQ(c, want);
    // Without a known executable folder only the installation remains.
    auto none = embeddedDriverCandidates("");
    // The last three of the nine entries are the ones under /opt/quillasign.
    EXPECT_EQ(none, std::vector<std::string>(want.end() - 3, want.end()));
    EXPECT_EQ(embeddedDriverFallback(), "/opt/quillasign/lib/libquilla_pkcs11.so");
}

TEST(EmbeddedDriver, EnvironmentOverridesOnlyWhenTheFileExists) {
    test::TempDir dir;
    std::string a = dir.file("a.so"), b = dir.file("b.so");
    test::writeFile(a, "x");
    test::writeFile(b, "x");
    EnvGuard env;
    struct Case {
        std::string quilla, oru, want;
    } cases[] = {
        {a, b, a},                         // both set: QUILLA_DLL_PATH wins
        {"", b, b},                        // empty: the next variable
        {dir.file("missing.so"), b, b},    // missing file: ignored, next rule
        {dir.file("missing.so"), "", ""},  // nothing usable: fixed places
    };
    for (const auto& c : cases) {
        env.set("QUILLA_DLL_PATH", c.quilla);
        env.set("ORU_DLL_PATH", c.oru);
        std::string got = FindEmbeddedDriver();
        // The result of the last row depends on the machine, so it is checked loosely: some path,
        // but not the missing file.
        if (c.want.empty()) {
            EXPECT_NE(got, c.quilla);
            EXPECT_FALSE(got.empty());
        } else {
            EXPECT_EQ(got, c.want) << c.quilla << " / " << c.oru;
        }
    }
}

TEST(EmbeddedDriver, NeverTakesADriverFromTheWorkingFolder) {
    test::TempDir dir;
    test::writeFile(dir.file("libquilla_pkcs11.so"), "planted");
    test::writeFile(dir.file("oru_csp11_v1.so"), "planted");
    EnvGuard env;
    env.unset("QUILLA_DLL_PATH");
    env.unset("ORU_DLL_PATH");
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string got = FindEmbeddedDriver();
    // The old folder comes back before the checks, so a failed one cannot leave later tests inside
    // the temporary folder.
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(got.find(dir.path()), std::string::npos) << got;
    EXPECT_EQ(got.front(), '/');
}

}  // namespace
}  // namespace quilla
