#include <gtest/gtest.h>

#include "support/softhsm.hpp"
#include "token/hub_protocol.hpp"
#include "token/pin_change.hpp"
#include "token/pkcs11_module.hpp"
#include "token/token_worker.hpp"

namespace quilla {
namespace {

TEST(Pkcs11Error, TextFormAndCode) {
    struct Case {
        CK_RV rv;
        std::string text;
    } cases[] = {
        {0xA0, "pkcs11: 0xA0: CKR_PIN_INCORRECT"},
        {0x191, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1B8, "pkcs11: 0x1B8: CKR_PIN_TOO_WEAK"},
        {0x32, "pkcs11: 0x32: CKR_DEVICE_REMOVED"},
        {0x3, "pkcs11: 0x3: CKR_SLOT_ID_INVALID"},
        {0x80000000, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
        {0x80000001, "pkcs11: 0x80000001: "},
        {0x4, "pkcs11: 0x4: "},
    };
    for (const auto& c : cases) {
        Error e = pkcs11Error(c.rv);
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.code("pkcs11"), static_cast<int64_t>(c.rv));
        EXPECT_EQ(Error::wrap("failed to login: %w (verify PIN)", e).code("pkcs11"),
                  static_cast<int64_t>(c.rv));
    }
}

TEST(DigestInfo, PrefixesByLength) {
    Bytes d32(32, 0xAB);
    auto info = makeDigestInfo(d32);
    ASSERT_TRUE(info);
    Bytes want = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    want.resize(19 + 32, 0xAB);
    EXPECT_EQ(*info, want);
    for (size_t n : {20u, 48u, 64u}) {
        auto i = makeDigestInfo(Bytes(n, 1));
        ASSERT_TRUE(i) << n;
        EXPECT_EQ(i->size(), n + (n == 20 ? 15u : 19u));
        EXPECT_EQ((*i)[1], i->size() - 2);  // the outer SEQUENCE spans the rest
    }
    for (size_t n : {0u, 21u, 33u}) {
        auto bad = makeDigestInfo(Bytes(n, 1));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "unsupported digest length: " + std::to_string(n));
    }
}

// A module that records which calls were made.
class RecordingContext : public pinContext {
  public:
    std::vector<std::string> calls;
    CK_RV CloseSession(CK_SESSION_HANDLE) override { return note("close"); }
    CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO*) override { return note("session"); }
    CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO*) override { return note("token"); }
    CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_SESSION_HANDLE*) override { return note("open"); }
    CK_RV SetPIN(CK_SESSION_HANDLE, const std::string&, const std::string&) override {
        return note("setpin");
    }

  private:
    CK_RV note(const char* what) {
        calls.push_back(what);
        return CKR_OK;
    }
};

TEST(ChangeUserPin, InvalidPinsNeverReachTheModule) {
    TokenInfo target;
    target.SerialNumber = "S";
    for (auto [pin, next] : std::vector<std::pair<std::string, std::string>>{
             {"1234", "12\xFF"}, {"\xC0\xAF", "5678"}, {"1234", "1234"}, {"", "1"}}) {
        RecordingContext ctx;
        auto s = changeUserPIN(ctx, 1, target, pin, next);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "PIN trống, trùng nhau hoặc không hợp lệ");
        EXPECT_TRUE(ctx.calls.empty());
    }
}

TEST(TokenWorkerWire, CertificatesWithoutExpiryKeepTheirDates) {
    // RFC 5280's "no well-defined expiry", and a validity that begins in 1900.
    test::TempDir dir;
    for (const auto& [notAfter, want] : {std::pair{"99991231235959Z", "9999-12-31T23:59:59Z"},
                                         std::pair{"19000101000000Z", "1900-01-01T00:00:00Z"}}) {
        test::TestIdentity id =
            test::makeIdentity(dir.path(), "c", test::IdentityOptions{.notAfterText = notAfter});
        auto info = certificateInfoFromDer(stringToBytes(id.der));
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(rfc3339Utc(info->NotAfter), want);
        Json j = toJson(*info);
        EXPECT_EQ(j["NotAfter"], want);
        auto back = certificateInfoFromJson(*parseJson(writeJson(j)));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, *info);
        EXPECT_EQ(hubCertificateFromJson(hubCertificateJson(*info)).NotAfter, info->NotAfter);
    }
}

TEST(TokenWorkerWire, ReplyRoundTripsWithSortedSlotKeysAndNulls) {
    tokenWorkerResponse r;
    r.Timings = {{"validate_ms", 2}, {"initialize_ms", 1}};
    r.Certificates[10] = std::vector<CertificateInfo>{};
    r.Certificates[2] = std::nullopt;
    std::string text = writeJson(toJson(r));
    EXPECT_EQ(text,
              "{\"PINChanged\":false,\"Timings\":{\"initialize_ms\":1,\"validate_ms\":2},"
              "\"Tokens\":null,\"Certificates\":{\"10\":[],\"2\":null},\"Signature\":null,"
              "\"Error\":\"\",\"ErrorCode\":0}\n");
    auto back = tokenWorkerResponseFromJson(*parseJson(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Timings, r.Timings);
    EXPECT_FALSE(back->Certificates[2].has_value());
    EXPECT_TRUE(back->Certificates[10]->empty());
    auto failed = tokenWorkerResponseFromJson(
        *parseJson(R"({"Error":"pkcs11: 0xA4: CKR_PIN_LOCKED","ErrorCode":164})"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->ErrorCode, 0xA4u);
    EXPECT_FALSE(tokenWorkerResponseFromJson(*parseJson(R"({"ErrorCode":-1})")));
    EXPECT_FALSE(tokenWorkerResponseFromJson(*parseJson(R"({"Certificates":{"x":[]}})")));
    EXPECT_FALSE(tokenWorkerResponseFromJson(*parseJson(R"({"Timings":{"a":"1"}})")));
    EXPECT_EQ(formatTimings({}), "map[]");
    EXPECT_EQ(formatTimings(r.Timings), "map[initialize_ms:1 validate_ms:2]");
}

TEST(WorkerOperations, DeadlinesAndJudgementPerOperation) {
    using namespace std::chrono_literals;
    WorkerDeadlines d;
    struct Case {
        const char* operation;
        std::chrono::milliseconds deadline;
        bool lostReplyIsUncertain;
    } cases[] = {
        {"scan", 8s, false},       {"certificates", 8s, false}, {"sign", 30s, false},
        {"change-pin", 30s, true}, {"erase", 8s, false},
    };
    for (const auto& c : cases) {
        const WorkerOperation& row = workerOperation(c.operation);
        EXPECT_EQ(d.*row.deadline, c.deadline) << c.operation;
        EXPECT_EQ(row.lostReply != nullptr, c.lostReplyIsUncertain) << c.operation;
    }
    EXPECT_STREQ(workerOperation("change-pin").lostReply,
                 "Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại");
}

TEST(AppParent, OnlyIntegersAboveOne) {
    EXPECT_EQ(appParentFromText("4242"), 4242);
    for (const char* bad : {"", "0", "1", "-5", "12x", " 12", "abc", "99999999999"}) {
        EXPECT_FALSE(appParentFromText(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quilla
