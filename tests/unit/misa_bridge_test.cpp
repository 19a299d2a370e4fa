// The MISA KYSO commands that need no PIN: the reply envelope, the action
// table, the certificate replies and their dates and tax codes, and the
// active certificate set, over a token service whose hardware the test plays.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>

#include "bridges/misa/commands.hpp"
#include "bridges/misa/signing.hpp"
#include "support/codec.hpp"
#include "support/env.hpp"
#include "support/x509_fields.hpp"
#include "token/signing_identities.hpp"

namespace quilla {
namespace {

// The machine's zone for one test.
class ZoneGuard {
  public:
    // tzset makes the C library reread TZ. Without it a conversion such as localtime_r may go on
    // using the zone it read before.
    explicit ZoneGuard(const char* zone) {
        env_->set("TZ", zone);
        ::tzset();
    }
    // The order matters: a member is destroyed only after this body has run, so without the
    // explicit reset tzset would read the test's zone again and leave it to the next test.
    ~ZoneGuard() {
        env_.reset();  // restores TZ
        ::tzset();
    }

  private:
    // Held by pointer so that the destructor can end the guard early, ahead of its tzset call.
    std::unique_ptr<test::EnvGuard> env_ = std::make_unique<test::EnvGuard>();
};

// The RSA key is generated at the first call and shared by the whole process, since a new one for
// each certificate would be slow. Each caller gets its own counted reference, so freeing it leaves
// the static key alive.
PKeyPtr smallKey() {
    static PKeyPtr key(EVP_RSA_gen(1024));
    EVP_PKEY_up_ref(key.get());
    return PKeyPtr(key.get());
}

// One attribute of a name: type is a short name that OpenSSL knows, such as "CN" or "UID", and
// value is UTF-8 text.
struct Entry {
    const char* type;
    std::string value;
};

// A certificate made in this process: subject and issuer entries in order,
// validity as UTC "YYYYMMDDHHMMSSZ" texts.
Bytes makeCertificate(const std::vector<Entry>& subject, const std::vector<Entry>& issuer,
                      const char* notBefore = "20250101000000Z",
                      const char* notAfter = "20270101000000Z", long serial = 0x0A1B2C3D) {
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 stands for X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    auto fill = [](X509_NAME* name, const std::vector<Entry>& entries) {
        for (const auto& e : entries) {
            // Position -1 with set 0 appends each entry as a relative name of its own. Order and
            // repeated types are therefore kept, which the cases with two CN or two UID entries
            // rely on.
            EXPECT_EQ(
                X509_NAME_add_entry_by_txt(name, e.type, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(e.value.data()),
                                           static_cast<int>(e.value.size()), -1, 0),
                1)
                << e.type;
        }
    };
    // Both getters return the certificate's own name objects, so filling them edits the
    // certificate in place and nothing is to be freed.
    fill(X509_get_subject_name(cert.get()), subject);
    fill(X509_get_issuer_name(cert.get()), issuer);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), notAfter);
    PKeyPtr key = smallKey();
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers all the fields set above. The certificate's
    // own key signs it even when issuer and subject differ, so the issuer is only a name here.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return certificateDer(cert.get());
}

// Builds the record that a token would list for a certificate. The DER carries no object id, so
// the caller supplies one. A parse failure is reported but does not stop the test: it goes on with
// a record that holds only the id.
CertificateInfo recordOf(const Bytes& der, uint8_t id) {
    auto info = certificateInfoFromDer(der);
    EXPECT_TRUE(info) << (info ? "" : info.error().text());
    CertificateInfo c = info ? *info : CertificateInfo{};
    c.ID = {id};
    return c;
}

// Stands in for the local hardware and, as a second instance, for the remote host. Tests fill the
// two public members directly, and certs is keyed by SlotID. Both signing methods fail, so a
// command that wrongly asked for a signature would get an error.
class Access : public TokenAccess {
  public:
    std::vector<TokenInfo> tokens;
    std::map<uint64_t, std::vector<CertificateInfo>> certs;
    Result<std::vector<TokenInfo>> ListTokens() override { return tokens; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slot) override {
        // An unknown slot gets an empty list through operator[], so it looks like a token without
        // certificates and not like a failure.
        return certs[slot];
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("no signing here");
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("no signing here");
    }
};

// Adapts an Access to the interface that the service scans. It keeps no copy of the lists, so a
// token added to the Access later appears in the next scan.
class Router : public LocalTokenRouter {
  public:
    explicit Router(std::shared_ptr<Access> a) : a_(std::move(a)) {}
    Result<std::vector<TokenInfo>> ScanTokens() override { return a_->tokens; }
    bool scanYielded(const Error&) const override { return false; }
    std::vector<CertificateInfo> scannedCertificates(uint64_t slot) override {
        return a_->certs[slot];
    }
    // The played hardware belongs to the fixture and must outlive a router that the service
    // closes.
    void Close() override {}
    // Hands out the very object the fixture holds, which lets a test compare the active set's
    // local pointer with hw.
    std::shared_ptr<TokenAccess> access() override { return a_; }

  private:
    std::shared_ptr<Access> a_;
};

TokenInfo tokenAt(uint64_t slot) {
    TokenInfo t;
    t.NativeSlot = slot;
    // SlotID is kept different from NativeSlot so that a mix-up of the two shows: slot 3 gets
    // SlotID 103.
    t.SlotID = 100 + slot;
    t.Label = "Token " + std::to_string(slot);
    t.SerialNumber = "SER" + std::to_string(slot);
    t.DriverPath = "/usr/lib/x.so";
    return t;
}

// A token service over hardware the test plays, in local or online mode.
class Misa : public ::testing::Test {
  protected:
    std::shared_ptr<Access> hw = std::make_shared<Access>();
    std::shared_ptr<Access> remote = std::make_shared<Access>();
    SigningModeView mode;
    std::shared_ptr<TokenService> svc;

    void SetUp() override {
        TokenServiceHooks hooks;
        // The driver path is ignored: each reader the service asks for is a new Router over the
        // same hw.
        hooks.newTokenReader =
            [this](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return std::make_shared<Router>(hw);
        };
        // The hook reads the member at each call, so a test can switch to online mode after SetUp
        // by assigning to mode.
        hooks.signingMode = [this] { return mode; };
        svc = std::make_shared<TokenService>("/usr/lib/x.so", hooks);
    }
    // Adds a token and has the service scan at once. The certificates go in before the scan, under
    // the SlotID, so that the scan finds them with their token. A failed assertion here leaves
    // only this helper, not the calling test.
    void plug(uint64_t slot, std::vector<CertificateInfo> certs) {
        TokenInfo t = tokenAt(slot);
        hw->certs[t.SlotID] = std::move(certs);
        hw->tokens.push_back(t);
        ASSERT_TRUE(svc->updateHardwareStatus());
    }
    Json command(Json request) { return handleMISACommandMac(request, *svc); }
};

TEST(MisaEnvelope, KeysInByteOrderAndPayloadForms) {
    Json object = Json::object();
    // The keys are inserted as "b", then "A", but must come out the other way round, since 'A' is
    // 0x41 and 'b' is 0x62.
    object["b"] = "<&>";
    object["A"] = 1;
    Json r = buildMISAResponse(true, "00", "Success", object, "cb", "obj", "s1");
    EXPECT_EQ(
        writeJson(r),
        "{\"code\":\"00\",\"data\":\"{\\\"A\\\":1,\\\"b\\\":\\\"\\\\u003c\\\\u0026\\\\u003e\\\"}"
        "\",\"data_info\":\"{\\\"A\\\":1,\\\"b\\\":\\\"\\\\u003c\\\\u0026\\\\u003e\\\"}\","
        "\"jsCallBackFn\":\"cb\",\"jsObject\":\"obj\",\"message\":\"Success\","
        "\"sessionId\":\"s1\",\"status\":true}\n");

    // A string payload is passed on as it is, null becomes an empty text, and other values are
    // written as JSON. An empty array and the string "[]" therefore look the same to the caller.
    const std::pair<Json, std::string> payloads[] = {
        {"11.2.4.6", "11.2.4.6"}, {nullptr, ""}, {Json::array({1, "x"}), "[1,\"x\"]"},
        {Json::array(), "[]"},    {"[]", "[]"},
    };
    for (const auto& [payload, data] : payloads) {
        Json e = buildMISAResponse(false, "01", "m", payload, "", "", "");
        EXPECT_EQ(e["data"], data);
        EXPECT_EQ(e["data_info"], data);
        EXPECT_EQ(e["status"], false);
    }
}

TEST_F(Misa, ActionTableWithoutToken) {
    struct Case {
        Json request;
        bool status;
        std::string code, message, data;
    };
    const std::string sysinfo =
        "{\"OS\":\"macOS Darwin "
        "(QuillaSign)\",\"ProductName\":\"MISA.KYSO\",\"Version\":\"11.2.4.6\"}";
    const std::string document =
        "Chưa hỗ trợ định dạng lệnh ký tài liệu MISA này; có thể ký PDF trong ứng dụng";
    const std::string verify = "Chưa hỗ trợ xác minh chữ ký qua lệnh MISA này";
    const Case cases[] = {
        {{{"action", "getVersion"}}, true, "00", "Success", sysinfo},
        {{{"action", "GETSYSINFOR"}}, true, "00", "Success", sysinfo},
        {{{"Action", "getsysinfo"}}, true, "00", "Success", sysinfo},
        {{{"action", "getRawVersion"}}, true, "00", "Success", "11.2.4.6"},
        {{{"action", "getversionnumber"}}, true, "00", "Success", "1102004006"},
        {{{"action", "WsSignPdf"}}, false, "01", document, ""},
        {{{"action", "signoffice"}}, false, "01", document, ""},
        {{{"action", "CheckCompanySigned"}}, false, "01", verify, ""},
        {{{"action", "fooBar"}}, false, "01", "Lệnh MISA chưa hỗ trợ: fooBar", ""},
        {{{"action", "getcert "}}, false, "01", "Lệnh MISA chưa hỗ trợ: getcert ", ""},
        {{{"action", 42}}, false, "01", "Lệnh MISA chưa hỗ trợ: ", ""},
        {Json::object(), false, "01", "Lệnh MISA chưa hỗ trợ: ", ""},
        {{{"action", ""}, {"Action", "getRawVersion"}}, true, "00", "Success", "11.2.4.6"},
        {{{"action", "getRawVersion"}, {"Action", "fooBar"}}, true, "00", "Success", "11.2.4.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Json r = command(c.request);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["code"], c.code);
        EXPECT_EQ(r["message"], c.message);
        EXPECT_EQ(r["data"], c.data);
        EXPECT_EQ(r["data_info"], c.data);
    }
}

TEST_F(Misa, EveryReplyEchoesTheCallerValues) {
    // The echo must hold for a command that succeeds, an unknown one and an unsupported one.
    // "SessionId" serves when "sessionId" is absent, and where both are given the spelling with
    // the small letter wins.
    const Json requests[] = {
        {{"action", "getversion"}, {"sessionId", "S"}, {"jsCallBackFn", "cb"}, {"jsObject", "o"}},
        {{"action", "nope"}, {"SessionId", "S"}, {"jsCallBackFn", "cb"}, {"jsObject", "o"}},
        {{"action", "signpdf"},
         {"sessionId", "S"},
         {"SessionId", "T"},
         {"jsCallBackFn", "cb"},
         {"jsObject", "o"}},
    };
    for (const auto& req : requests) {
        Json r = command(req);
        EXPECT_EQ(r["sessionId"], "S");
        EXPECT_EQ(r["jsCallBackFn"], "cb");
        EXPECT_EQ(r["jsObject"], "o");
    }
    // A value that is not a string counts as absent: the number 7 gives way to "T" from the other
    // spelling, while null and an array, which have no second spelling here, become empty texts.
    Json r = command({{"action", "getversion"},
                      {"sessionId", 7},
                      {"SessionId", "T"},
                      {"jsCallBackFn", nullptr},
                      {"jsObject", Json::array()}});
    EXPECT_EQ(r["sessionId"], "T");
    EXPECT_EQ(r["jsCallBackFn"], "");
    EXPECT_EQ(r["jsObject"], "");
}

TEST_F(Misa, CertificateObjectInLocalTime) {
    ZoneGuard zone("Asia/Ho_Chi_Minh");
    // The zone is UTC+7, so midnight UTC on 1 January 2025 shows as 07:00:00, and 17:00 UTC on 31
    // December 2026 moves into the next year as 2027-01-01 00:00:00. The serial 0x00AB prints
    // without its leading zero byte, as "AB".
    Bytes der = makeCertificate({{"CN", "Nguyễn Văn A"}, {"O", "Quilla"}, {"C", "VN"}},
                                {{"CN", "Quilla CA"}, {"C", "VN"}}, "20250101000000Z",
                                "20261231170000Z", 0x00AB);
    plug(1, {recordOf(der, 1)});
    Json r = command({{"action", "GetCertInfo"}, {"sessionId", "S"}});
    ASSERT_EQ(r["status"], true) << r.dump();
    auto data = parseJson(r["data"].get<std::string>());
    ASSERT_TRUE(data);
    // CAName repeats Issuer, and SubjectName repeats Subject. The names keep the certificate's own
    // attribute order and are joined by a comma without a blank.
    Json expected = {{"CAName", "CN=Quilla CA,C=VN"},
                     {"FromDate", "2025-01-01 07:00:00"},
                     {"HasPrivateKey", true},
                     {"Issuer", "CN=Quilla CA,C=VN"},
                     {"RawCertificate", base64Encode(der)},
                     {"SerialNumber", "AB"},
                     {"Subject", "CN=Nguyễn Văn A,O=Quilla,C=VN"},
                     {"SubjectName", "CN=Nguyễn Văn A,O=Quilla,C=VN"},
                     {"ToDate", "2027-01-01 00:00:00"}};
    EXPECT_EQ(*data, expected);
    // Keys in byte order inside the JSON text.
    EXPECT_EQ(r["data"].get<std::string>().rfind("{\"CAName\":", 0), 0u);
}

TEST_F(Misa, CertificateListTakesTheFirstTokenOnly) {
    Bytes a = makeCertificate({{"CN", "A"}}, {{"CN", "CA"}});
    Bytes b = makeCertificate({{"CN", "B"}}, {{"CN", "CA"}});
    Bytes c = makeCertificate({{"CN", "C"}}, {{"CN", "CA"}});
    // Online: the remote host lists two tokens.
    TokenInfo t1 = tokenAt(1), t2 = tokenAt(2);
    remote->tokens = {t1, t2};
    remote->certs[t1.SlotID] = {recordOf(a, 1), recordOf(b, 2)};
    remote->certs[t2.SlotID] = {recordOf(c, 3)};
    mode.mode = "online";
    // Nothing is plugged into hw in this test, so the certificates in the replies can only have
    // come from the remote host.
    mode.remoteAccess = remote;
    // These actions answer with an array, unlike GetCertInfo, which gives a single object.
    // Certificate C sits on the second token and must not appear.
    for (const char* action : {"getCertInfor", "getallcertificatesv2", "GetAllMisaCertificate",
                               "getcertinfonew", "getallcertificatesforivan"}) {
        SCOPED_TRACE(action);
        Json r = command({{"action", action}});
        ASSERT_EQ(r["status"], true);
        auto list = parseJson(r["data"].get<std::string>());
        ASSERT_TRUE(list && list->is_array());
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0]["SubjectName"], "CN=A");
        EXPECT_EQ((*list)[1]["SubjectName"], "CN=B");
    }
    MISAActiveSet set = getActiveCertificatesMac(*svc);
    // The set names its token by SlotID, here 101, and not by the native slot 1.
    EXPECT_EQ(set.slot, t1.SlotID);
    EXPECT_EQ(set.certificates.size(), 2u);
    EXPECT_FALSE(set.local);
}

TEST_F(Misa, ActiveSetOfALocalToken) {
    Bytes a = makeCertificate({{"CN", "A"}}, {{"CN", "CA"}});
    Bytes b = makeCertificate({{"CN", "B"}}, {{"CN", "CA"}});
    EXPECT_TRUE(getActiveCertificatesMac(*svc).empty());  // before the first scan
    // With a single token present no selection is needed: its certificates become the active set,
    // in the order the token lists them.
    plug(3, {recordOf(a, 1), recordOf(b, 2)});
    MISAActiveSet set = getActiveCertificatesMac(*svc);
    ASSERT_EQ(set.certificates.size(), 2u);
    EXPECT_EQ(set.certificates[1].Raw, b);
    EXPECT_EQ(set.slot, 103u);
    EXPECT_EQ(set.local, hw);
    EXPECT_FALSE(set.remote);
    // A second token with nothing selected: no set (the identities are refused).
    plug(4, {recordOf(b, 3)});
    EXPECT_TRUE(getActiveCertificatesMac(*svc).empty());
}

TEST_F(Misa, CertificateInfoObject) {
    ZoneGuard zone("UTC");
    struct Case {
        const char* name;
        std::vector<Entry> subject, issuer;
        std::string budget, city, nation, cn, issuerCN;
    };
    // In the third case the value after the first "MST:" is cut at the next one and trimmed, which
    // leaves 0312345678 and not 999. In the fourth the OU entry counts although it is no user id,
    // and its blank code leads to the default, not back to the code in UID. Missing values get
    // fixed defaults, and an organisation name does not stand in for a missing CN, in the subject
    // or in the issuer.
    const Case cases[] = {
        {"tax code in the user id",
         {{"UID", "MST:0101234567"}, {"CN", "Công ty A"}, {"L", "Đà Nẵng"}, {"C", "VN"}},
         {{"CN", "VNPT Certification Authority"}},
         "0101234567",
         "Đà Nẵng",
         "VN",
         "Công ty A",
         "VNPT Certification Authority"},
        {"no tax code, no locality, no CN anywhere",
         {{"O", "Org"}},
         {{"O", "CA Org"}},
         "0398765412",
         "Hà Nội",
         "VN",
         "CÔNG TY TNHH QUILLA",
         "O-RU SHA-256"},
        {"the last attribute with MST: decides; text up to the next MST:",
         {{"UID", "MST:111"}, {"CN", "X"}, {"UID", "CMND:1 MST: 0312345678 MST:999"}},
         {{"CN", "CA"}},
         "0312345678",
         "Hà Nội",
         "VN",
         "X",
         "CA"},
        {"an empty tax code in the last attribute gives the default",
         {{"UID", "MST:0101234567"}, {"OU", "MST:  "}},
         {{"CN", "CA"}},
         "0398765412",
         "Hà Nội",
         "VN",
         "CÔNG TY TNHH QUILLA",
         "CA"},
        {"first locality and country, last CN",
         {{"L", "One"}, {"L", "Two"}, {"C", "VN"}, {"C", "LA"}, {"CN", "First"}, {"CN", "Last"}},
         {{"CN", "CA 1"}, {"CN", "CA 2"}},
         "0398765412",
         "One",
         "VN",
         "Last",
         "CA 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes der = makeCertificate(c.subject, c.issuer);
        CertificateInfo record = recordOf(der, 1);
        auto info = misaCertificateInfoObject(record);
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["BudgetCode"], c.budget);
        EXPECT_EQ((*info)["City"], c.city);
        EXPECT_EQ((*info)["Nation"], c.nation);
        EXPECT_EQ((*info)["Name"], c.cn);
        EXPECT_EQ((*info)["Issuer"], c.issuerCN);
        EXPECT_EQ((*info)["SerialNumber"], record.SerialNumber);
        // Ties the two reply forms together: Detail must be the same subject text that the plain
        // certificate object gives.
        EXPECT_EQ((*info)["Detail"], misaCertificateObject(record)["SubjectName"]);
    }
}

TEST_F(Misa, ACertificateThatDoesNotParse) {
    // The fields are filled by hand because recordOf would report a failure for these bytes.
    CertificateInfo broken;
    broken.ID = {1};
    broken.Subject = "Nguyễn Văn A";
    broken.Issuer = "Some CA";
    broken.SerialNumber = "00FF";
    broken.Raw = {0x30, 0x03, 0x02, 0x01, 0x01};
    plug(1, {broken});

    // The certificate reply still succeeds: names and serial are taken from the record as they
    // stand, "00FF" with its zeros, the raw bytes are passed on, and the dates that only a parsed
    // certificate could give stay empty.
    Json one = command({{"action", "getcert"}});
    ASSERT_EQ(one["status"], true);
    auto obj = parseJson(one["data"].get<std::string>());
    ASSERT_TRUE(obj);
    EXPECT_EQ((*obj)["SerialNumber"], "00FF");
    EXPECT_EQ((*obj)["SubjectName"], "Nguyễn Văn A");
    EXPECT_EQ((*obj)["CAName"], "Some CA");
    EXPECT_EQ((*obj)["FromDate"], "");
    EXPECT_EQ((*obj)["ToDate"], "");
    EXPECT_EQ((*obj)["RawCertificate"], "MAMCAQE=");

    // This reply needs attributes from inside the certificate, so here the same record gives code
    // "03" and no data.
    Json info = command({{"action", "getCertificateInfo"}});
    EXPECT_EQ(info["status"], false);
    EXPECT_EQ(info["code"], "03");
    EXPECT_EQ(info["message"], "Lỗi phân tích chứng thư số.");
    EXPECT_EQ(info["data"], "");
}

TEST(MisaHash, DigestShapes) {
    // Two hexadecimal digits make one byte, so 40 digits give 20 bytes and 64 give 32. Both letter
    // cases are accepted.
    const std::string sha1Hex(40, 'a'), sha256Hex(64, 'F');
    const std::string b64of32 = base64Encode(Bytes(32, 0x11));
    const std::string b64of64 = base64Encode(Bytes(64, 0x22));
    const std::string b64of48 = base64Encode(Bytes(48, 0x33));
    struct Case {
        std::string text;
        // No value means that the text must be refused.
        std::optional<size_t> bytes;
    };
    // Only results of 20, 32, 48 or 64 bytes pass. Length alone does not tell the encodings apart:
    // 48 bytes in Base64 also take 64 characters, but that text holds letters such as "z" that are
    // no hexadecimal digits. The 40 digits that pass as hexadecimal would give 30 bytes as Base64
    // and be refused.
    const Case cases[] = {
        {sha1Hex, 20},
        {sha256Hex, 32},
        {std::string(96, '0'), 48},
        {std::string(128, 'c'), 64},
        {b64of32, 32},
        {b64of48, 48},
        {b64of64, 64},
        // Hexadecimal wins where a text is both (40 hex digits are also Base64).
        {"0123456789abcdef0123456789abcdef01234567", 20},
        {"", std::nullopt},
        {std::string(62, 'a'), std::nullopt},         // 31 bytes
        {std::string(63, 'a'), std::nullopt},         // odd, and not Base64 either
        {b64of32.substr(0, 40), std::nullopt},        // cut Base64 (30 bytes)
        {b64of32 + "AAAA", std::nullopt},             // 35 bytes
        {b64of32.substr(0, 43) + "!", std::nullopt},  // a bad character at the end
        {"  " + sha256Hex, std::nullopt},             // blanks
        {base64Encode(Bytes(16, 1)), std::nullopt},   // MD5-sized
        {std::string(64, '-'), std::nullopt},         // neither
        {b64of32.substr(0, 43), std::nullopt},        // padding missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = decodeMISAHash(c.text);
        // This has to stop the test on a mismatch, because the next step reads the expected size
        // whenever a digest came back.
        ASSERT_EQ(d.has_value(), c.bytes.has_value());
        if (d) {
            EXPECT_EQ(d->size(), *c.bytes);
        }
    }
    // Well-formed hexadecimal, but three bytes are no digest size.
    auto d = decodeMISAHash("00ff10");
    EXPECT_FALSE(d);
    d = decodeMISAHash(b64of32);
    ASSERT_TRUE(d);
    // The sizes above would not notice wrong contents, so one digest is compared byte by byte.
    EXPECT_EQ(*d, Bytes(32, 0x11));
}

}  // namespace
}  // namespace quilla
