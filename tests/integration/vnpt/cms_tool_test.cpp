// CMS signed data of the VNPT-CA batch command, checked by the openssl tool.
#include <gtest/gtest.h>

#include <chrono>

#include "bridges/vnpt/cms.hpp"
#include "support/cms_tool.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Signs one item at three signing times and has openssl check each result. CMS writes a time up to
// the end of 2049 as UTCTime and later ones as GeneralizedTime, so the expected flag changes with
// the new year.
TEST(VNPTCMSTool, OpensslVerifiesBeforeAndFrom2050) {
    test::TempDir dir;
    test::TestIdentity id = test::makeIdentity(dir.path(), "signer");
    test::SoftwareSigner signer(id.keyPem, id.certPem);
    CMSDigestSigner sign = [&](const Bytes& digest) { return signer.Sign(digest); };
    std::string item = "Nội dung \x00\x01\xFE binary item";
    item += std::string(10 * 1024, 'x');
    struct Case {
        std::chrono::system_clock::time_point when;
        bool generalized;
    };
    // sys_days counts in UTC, so the two fixed times are 23:00:00 on the last day of 2049 and one
    // second into 2050.
    for (const Case& c :
         {Case{std::chrono::system_clock::now(), false},
          Case{sys_days{2049y / 12 / 31} + 23h, false}, Case{sys_days{2050y / 1 / 1} + 1s, true}}) {
        auto der = buildCMSPKCS7(stringToBytes(item), stringToBytes(id.der), sign, c.when);
        ASSERT_TRUE(der) << der.error().text();
        test::expectOpensslAcceptsCMS(dir.path(), bytesToString(*der), item, c.generalized);
    }
}

}  // namespace
}  // namespace quilla
