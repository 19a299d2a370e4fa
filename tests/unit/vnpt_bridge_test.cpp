#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "bridges/vnpt/commands.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/helpers.hpp"
#include "support/openssl_handles.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

PKeyPtr readKey(const std::string& pemPath) {
    std::string pem = test::readFile(pemPath);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A token that signs with a software key and counts what reaches it.
class FakeToken : public TokenAccess {
  public:
    explicit FakeToken(PKeyPtr key) : key_(std::move(key)) {}
    Result<std::vector<TokenInfo>> ListTokens() override { return std::vector<TokenInfo>{}; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{};
    }
    Result<Bytes> SignHash(uint64_t, const std::string& pin, const Bytes&,
                           const Bytes& digest) override {
        ++signs;
        lastPin = pin;
        if (!failure.empty()) {
            return fail(failure);
        }
        return test::signDigestPKCS1(key_.get(), digest);
    }
    Result<Bytes> SignRawData(uint64_t slot, const std::string& pin, const Bytes& id,
                              const Bytes& data) override {
        return SignHash(slot, pin, id, sha256(std::span<const uint8_t>(data)));
    }

    int signs = 0;
    std::string lastPin;
    std::string failure;

  private:
    PKeyPtr key_;
};

// A stand-in PDF of exactly `size` bytes that the agent takes for one: the
// header, padding, and a cross-reference section that startxref names.
std::string pdfOfSize(size_t size) {
    const std::string head = "%PDF-1.4\n";
    const std::string xref = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\n";
    const std::string start = "startxref\n", end = "\n%%EOF\n";
    for (size_t digits = 1; digits < 16; ++digits) {
        size_t offset = size - xref.size() - start.size() - digits - end.size();
        std::string number = std::to_string(offset);
        if (number.size() == digits && offset >= head.size()) {
            return head + std::string(offset - head.size(), '\n') + xref + start + number + end;
        }
    }
    ADD_FAILURE() << "no PDF of " << size << " bytes";
    return "";
}

// An invoice with the seller's place for the signature.
const std::string kInvoice =
    "<HDon><DLHDon Id=\"K1\"><SHDon>1</SHDon></DLHDon><DSCKS><NBan /></DSCKS></HDon>";

struct PromptCall {
    std::string company, taxCode, purpose, mode;
};

// What a connection needs: a session over a scripted identity list, hooks
// that record the PIN window and sign with PIN 123456.
struct Bridge {
    test::TempDir dir;
    test::TestIdentity id = test::makeIdentity(dir.path(), "signer");
    std::shared_ptr<FakeToken> token = std::make_shared<FakeToken>(readKey(id.keyPem));
    std::shared_ptr<TokenService> svc = std::make_shared<TokenService>("", TokenServiceHooks{});
    std::vector<vnptIdentity> identities;
    int listings = 0;
    // Called at the start of each listing after the first n ones.
    std::function<void(int)> onListing;
    std::vector<PromptCall> prompts;
    std::string promptError;  // the PIN window's outcome when not empty
    bool present = true;
    vnptSession session;
    VNPTHooks hooks;

    Bridge() {
        identities.push_back(identityFor(id.der, "local"));
        session.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> {
            ++listings;
            if (onListing) {
                onListing(listings);
            }
            return identities;
        };
        session.choose = [](const std::vector<vnptIdentity>&) -> Result<int64_t> {
            return fail("no picker in this test");
        };
        hooks.tokenPresent = [this](TokenService&) { return present; };
        hooks.promptPINAndSign = [this](const std::string& company, const std::string& taxCode,
                                        const std::string& purpose, const std::string& mode,
                                        const SignWithPIN& sign) -> Status {
            prompts.push_back({company, taxCode, purpose, mode});
            if (!promptError.empty()) {
                return fail(promptError);
            }
            auto r = sign("123456");
            if (!r) {
                return fail("Lỗi ký số: " + r.error().text());
            }
            return {};
        };
        hooks.signPDF = [](const Bytes& pdf, X509*, InvoiceSigner& signer) -> Result<Bytes> {
            auto sig = signer.Sign(sha256(std::span<const uint8_t>(pdf)));
            if (!sig) {
                return std::unexpected(sig.error());
            }
            Bytes out = pdf;
            out.insert(out.end(), sig->begin(), sig->end());
            return out;
        };
        hooks.signXML = [](std::string_view xml, InvoiceSigner& signer,
                           X509*) -> Result<std::string> {
            auto sig = signer.SignRawData(stringToBytes(xml));
            if (!sig) {
                return std::unexpected(sig.error());
            }
            return std::string(xml) + "<Signed>" + base64Encode(*sig) + "</Signed>";
        };
    }

    vnptIdentity identityFor(const std::string& der, const std::string& mode) {
        vnptIdentity v;
        auto info = certificateInfoFromDer(stringToBytes(der));
        EXPECT_TRUE(info);
        v.cert = info ? *info : CertificateInfo{};
        v.cert.ID = {0x01};
        v.token.SlotID = 3;
        v.token.SerialNumber = "SN-1";
        v.token.DriverPath = "/usr/lib/softhsm/libsofthsm2.so";
        v.slot = 3;
        v.local = token;
        v.mode = mode;
        return v;
    }

    std::string send(const Json& request) {
        return vnptReplyMessage(handleCommand(session, request, *svc, hooks));
    }
    Json sendJson(const Json& request) {
        auto j = parseJson(send(request));
        EXPECT_TRUE(j);
        return j ? *j : Json();
    }
    void chooseCertificate() {
        Json r = sendJson({{"FUNC_ID", "0"}});
        ASSERT_EQ(r.value("code", -1), 1) << r.dump();
    }
};

// ---- request values and reply forms ------------------------------------------

TEST(VNPTRequest, ReplyFormsOfTheVersionCommand) {
    Bridge b;
    struct Case {
        const char* name;
        Json request;
        std::string reply;
    };
    const std::string object = R"({"code":1,"data":"1.0.4.6","error":""})";
    const Case cases[] = {
        {"delimited 7 with a callback", {{"functionID", 7}, {"funcCallback", "cb"}}, "1*cb"},
        {"delimited 7 alone", {{"functionID", 7}}, "1"},
        {"FUNC_ID 7 alone is the object form", {{"FUNC_ID", 7}}, object},
        {"a named id in any case, delimited",
         {{"functionID", "GetVersion"}, {"funcCallback", "cb"}},
         object + "*cb"},
        {"functionID 7.9 is 7", {{"functionID", 7.9}}, "1"},
        {"functionID \"7\" as text", {{"functionID", "7"}}, "1"},
        {"funcCallback alone makes the form delimited",
         {{"FUNC_ID", 7}, {"funcCallback", "f"}},
         "1*f"},
        {"an empty functionID falls through to FUNC_ID", {{"functionID", ""}, {"FUNC_ID", 7}}, "1"},
        {"a null functionID falls through, still delimited",
         {{"functionID", nullptr}, {"action", "7"}},
         "1"},
        {"FUNC_ID 7.0 is the text 7", {{"FUNC_ID", 7.0}}, object},
        {"the callback in the object form",
         {{"FUNC_ID", "checkPlugin"}, {"FUNC_CALLBACK", "x"}},
         R"({"FUNC_CALLBACK":"x","code":1,"data":"1.0.4.6","error":""})"},
        {"\"callback\" as the last choice, a number in text form",
         {{"action", "get_version"}, {"callback", 5}},
         R"({"FUNC_CALLBACK":"5","code":1,"data":"1.0.4.6","error":""})"},
        {"markup in the callback is escaped",
         {{"Action", "getversion"}, {"FUNC_CALLBACK", "<a&b>"}},
         R"({"FUNC_CALLBACK":"\u003ca\u0026b\u003e","code":1,"data":"1.0.4.6","error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.send(c.request), c.reply);
    }
}

TEST(VNPTRequest, OddCommandIdsNeverCrashAndMatchNothing) {
    Bridge b;
    auto unknown = [](const std::string& id) {
        return R"({"code":0,"data":"","error":"Lệnh VNPT chưa hỗ trợ: )" + id + R"("})";
    };
    struct Case {
        const char* name;
        Json request;
        std::string reply;
    };
    const std::string huge =
        "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137"
        "508044786404370444383288387817694252323536043057564479218478670698284838720092657580373783"
        "023379478809005936895323497079994508111903896764088007465274278014249457925878882005684283"
        "8115669472196386865459400540160";
    const Case cases[] = {
        {"functionID 1e300: its whole integer part", {{"functionID", 1e300}}, unknown(huge)},
        {"functionID -1", {{"functionID", -1}}, unknown("-1")},
        {"functionID -0.5 is 0, the certificate command",
         {{"functionID", -0.5}, {"FUNC_ARGS", 1}},
         "Hãy chọn"},
        {"functionID 18446744073709551616", Json::parse(R"({"functionID":18446744073709551616})"),
         unknown("18446744073709551616")},
        {"functionID an array gives nothing", {{"functionID", Json::array({7})}}, unknown("")},
        {"functionID an object gives nothing", {{"functionID", {{"a", 7}}}}, unknown("")},
        {"FUNC_ID null", {{"FUNC_ID", nullptr}}, unknown("null")},
        {"FUNC_ID an array", {{"FUNC_ID", Json::array({7})}}, unknown("[array]")},
        {"FUNC_ID an object", {{"FUNC_ID", {{"a", 1}}}}, unknown("{object}")},
        {"FUNC_ID true", {{"FUNC_ID", true}}, unknown("true")},
        {"FUNC_ID 1e300 in shortest form", {{"FUNC_ID", 1e300}}, unknown("1e+300")},
        {"FUNC_ID 10.5", {{"FUNC_ID", 10.5}}, unknown("10.5")},
        {"an unlisted name keeps its case", {{"FUNC_ID", "SignFooBar"}}, unknown("SignFooBar")},
        {"no id at all", Json::object(), unknown("")},
    };
    b.identities.push_back(b.identities[0]);  // two: a certificate command would need the picker
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = b.send(c.request);
        if (c.reply == "Hãy chọn") {
            EXPECT_NE(reply.find("no picker in this test"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply, c.reply);
        }
    }
}

TEST(VNPTRequest, ArgumentsAndDelimitedFlag) {
    Json a = {{"FUNC_ARGS", "x"}, {"args", Json::array({1, 2})}, {"funcCallback", nullptr}};
    auto r = readVNPTRequest(a);
    EXPECT_EQ(r.argCount(), 2u);
    EXPECT_TRUE(r.delimited);
    EXPECT_EQ(r.callback, "null");
    Json b = {{"FUNC_ARGS", Json::array({"x"})}, {"args", Json::array({1, 2})}};
    r = readVNPTRequest(b);
    EXPECT_EQ(r.argCount(), 1u);
    EXPECT_FALSE(r.delimited);
    r = readVNPTRequest(Json{{"args", "not an array"}});
    EXPECT_EQ(r.args, nullptr);
}

TEST(VNPTCommands, FixedReplies) {
    Bridge b;
    struct Case {
        Json request;
        std::string reply;
    };
    const Case cases[] = {
        {{{"FUNC_ID", "clearPinCache"}}, R"({"code":1,"data":"OK","error":""})"},
        {{{"FUNC_ID", "checkOCSP"}},
         R"({"code":0,"data":"","error":"Chưa hỗ trợ kiểm tra thời hạn/OCSP/CRL qua lệnh này"})"},
        {{{"FUNC_ID", "ValidateCertificateBase64"}},
         R"({"code":0,"data":"","error":"Chưa hỗ trợ kiểm tra thời hạn/OCSP/CRL qua lệnh này"})"},
        {{{"FUNC_ID", "setLanguage"}},
         R"({"code":0,"data":"","error":"Lệnh giao diện VNPT chưa hỗ trợ"})"},
        {{{"FUNC_ID", "8"}}, R"({"code":1,"data":"Token is plugged in","error":""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.send(c.request), c.reply) << c.request.dump();
    }
    b.present = false;
    EXPECT_EQ(b.send({{"FUNC_ID", "checkToken"}}),
              R"({"code":0,"data":"","error":"Không tìm thấy USB Token nào."})");
}

// Every id of the plugin's command table, as written and in capitals, reaches
// its command: told apart by the reply to a request without arguments.
TEST(VNPTCommands, EveryIdOfTheTableReachesItsCommand) {
    Bridge b;
    auto error = [](const std::string& text) {
        return R"({"code":0,"data":"","error":")" + text + R"("})";
    };
    const std::string certificate = "certificate";
    struct Family {
        std::vector<std::string> ids;
        std::string reply;
    };
    const Family families[] = {
        {{"0", "getCertInfo", "getCertificate", "getAllCertificates", "getCertificate_SHA1",
          "getCertInfoAdvanced", "getCertInfoBySerial", "getCertificate_SHA256_2",
          "getAllCertificatesBase64", "getCertificate_SHA256_Advanced"},
         certificate},
        {{"1", "signPdf", "5", "signHash"}, error("Thiếu dữ liệu ký")},
        {{"2", "signXml"}, error("Thiếu dữ liệu XML để ký.")},
        {{"10", "signCms", "signData", "sinArrData", "signArrData", "signMultiCms",
          "signArrDataAdvanced"},
         error("Thiếu dữ liệu CMS để ký.")},
        {{"7", "getVersion", "checkPlugin", "get_version"},
         R"({"code":1,"data":"1.0.4.6","error":""})"},
        {{"8", "checkToken"}, R"({"code":1,"data":"Token is plugged in","error":""})"},
        {{"clearPinCache"}, R"({"code":1,"data":"OK","error":""})"},
        {{"37", "setOptionShowList", "setShowCertListDialog"},
         error("Cần một giá trị bật/tắt danh sách chứng thư")},
        {{"checkCrl", "checkOcsp", "checkCrlBase64", "checkValidTime", "checkOcspBase64",
          "validateCertificate", "checkValidTimeBase64", "validateCertificateBase64"},
         error("Chưa hỗ trợ kiểm tra thời hạn/OCSP/CRL qua lệnh này")},
        {{"setLanguage", "showCertificateViewer"}, error("Lệnh giao diện VNPT chưa hỗ trợ")},
    };
    size_t ids = 0;
    for (const auto& family : families) {
        for (const std::string& id : family.ids) {
            std::string upper = id;
            for (char& ch : upper) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            for (const std::string& sent : {id, upper}) {
                SCOPED_TRACE(sent);
                std::string reply = b.send({{"FUNC_ID", sent}});
                if (family.reply == certificate) {
                    Json r = *parseJson(reply);
                    EXPECT_EQ(r["code"], 1) << reply;
                    EXPECT_EQ(r["serialNumber"], r["serial"]) << reply;
                } else {
                    EXPECT_EQ(reply, family.reply);
                }
            }
            ++ids;
        }
    }
    EXPECT_EQ(ids, 43u);
    // Close to a listed id is not it.
    for (const char* near : {"signhash ", "sign_hash", "07", "getcert", "1.0"}) {
        EXPECT_EQ(b.send({{"FUNC_ID", near}}),
                  error(std::string("Lệnh VNPT chưa hỗ trợ: ") + near));
    }
    EXPECT_TRUE(b.prompts.empty());
}

TEST(VNPTCommands, ShowListOption) {
    Bridge b;
    int picks = 0;
    b.session.choose = [&](const std::vector<vnptIdentity>&) -> Result<int64_t> {
        ++picks;
        return int64_t{0};
    };
    EXPECT_EQ(b.send({{"FUNC_ID", "37"}, {"FUNC_ARGS", Json::array({2})}}),
              R"({"code":0,"data":"","error":"Tùy chọn danh sách chứng thư phải là 0 hoặc 1"})");
    EXPECT_EQ(b.send({{"FUNC_ID", "37"}}),
              R"({"code":0,"data":"","error":"Cần một giá trị bật/tắt danh sách chứng thư"})");
    EXPECT_FALSE(b.session.showList);
    b.chooseCertificate();
    EXPECT_EQ(picks, 0);  // one certificate, list off: chosen without the picker
    EXPECT_EQ(b.send({{"FUNC_ID", "setOptionShowList"}, {"FUNC_ARGS", Json::array({" TRUE "})}}),
              R"({"code":1,"data":"","error":"Set option show list successfully"})");
    EXPECT_TRUE(b.session.showList);
    b.chooseCertificate();
    EXPECT_EQ(picks, 1);
}

// ---- certificate record and command -------------------------------------------

// A certificate valid from 2 January 2025 00:00:00 UTC to 31 December 2049 23:59:59 UTC.
std::string fixedValidityCertificate(const std::string& keyPem) {
    PKeyPtr key = readKey(keyPem);
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x00ABCDEF);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1735776000);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), 2524607999);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Công ty <A&B>"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Quilla CA"), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

TEST(VNPTCertificate, RecordInUTCPlus7WhateverTheZone) {
    Bridge b;
    std::string der = fixedValidityCertificate(b.id.keyPem);
    const char* oldTZ = std::getenv("TZ");
    std::string saved = oldTZ ? oldTZ : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    CertificateInfo info = *certificateInfoFromDer(stringToBytes(der));
    std::string record = writeJsonCompact(vnptCertificateRecord(info));
    if (oldTZ) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(record, R"({"base64":")" + base64Encode(der) +
                          R"(","issuerCN":"Quilla CA","notAfter":"06:59:59 01/01/2050",)"
                          R"("notBefore":"07:00:00 01/02/2025","passport":null,"personalId":null,)"
                          R"("serial":"ABCDEF","subjectCN":"Công ty \u003cA\u0026B\u003e",)"
                          R"("taxNumber":""})");

    CertificateInfo broken;
    broken.Raw = {0x30, 0x01, 0x00};
    broken.SerialNumber = "0A";
    broken.Subject = "Token subject";
    broken.Issuer = "Token issuer";
    Json r = vnptCertificateRecord(broken);
    EXPECT_EQ(r["serial"], "0A");
    EXPECT_EQ(r["subjectCN"], "Token subject");
    EXPECT_EQ(r["issuerCN"], "Token issuer");
    EXPECT_EQ(r["notBefore"], "");
    EXPECT_EQ(r["notAfter"], "");
}

TEST(VNPTCertificate, ReplyForms) {
    Bridge b;
    std::string der = fixedValidityCertificate(b.id.keyPem);
    b.identities = {b.identityFor(der, "local")};
    std::string record = writeJsonCompact(vnptCertificateRecord(b.identities[0].cert));

    // Delimited: the bare record, then "*" and the callback.
    EXPECT_EQ(b.send({{"functionID", 0}, {"funcCallback", "onCert"}}), record + "*onCert");
    EXPECT_EQ(b.send({{"functionID", "getCertInfo"}}), record);
    // Object form: the record's text in "data" and the serial three times.
    Json r = b.sendJson({{"FUNC_ID", 0}, {"FUNC_CALLBACK", "cb"}});
    EXPECT_EQ(b.send({{"FUNC_ID", 0}, {"FUNC_CALLBACK", "cb"}}),
              writeJsonCompact(Json{{"FUNC_CALLBACK", "cb"},
                                    {"code", 1},
                                    {"data", record},
                                    {"error", ""},
                                    {"serial", "ABCDEF"},
                                    {"serialNumber", "ABCDEF"},
                                    {"serialNumbers", "ABCDEF"}}));
    // An identity error is a code 0 reply in the builder's form.
    b.identities.clear();
    b.session.enumerate = [](TokenService&) -> Result<std::vector<vnptIdentity>> {
        return fail("Không đọc được chứng thư số trên Token");
    };
    EXPECT_EQ(b.send({{"functionID", 0}, {"funcCallback", "cb"}}),
              R"({"code":0,"data":"","error":"Không đọc được chứng thư số trên Token"}*cb)");
}

// ---- signing -----------------------------------------------------------------

bool verifiesWith(const std::string& certDer, const Bytes& digest, const Bytes& signature) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    return cert && verifyDigestSignature(X509_get0_pubkey(cert.get()), digest, signature);
}

std::string b64(std::string_view s) {
    return base64Encode(s);
}

TEST(VNPTSignHash, SignsWithTheChosenIdentityAfterThePrompt) {
    Bridge b;
    // Before any certificate command: refused, no prompt.
    Json r = b.sendJson(
        {{"FUNC_ID", "signHash"}, {"FUNC_ARGS", Json::array({b64(std::string(32, 'a'))})}});
    EXPECT_EQ(r["error"], "Hãy chọn chứng thư trước khi ký");
    EXPECT_TRUE(b.prompts.empty());

    b.chooseCertificate();
    for (size_t len : {20u, 32u}) {
        Bytes digest(len, 0x42);
        r = b.sendJson({{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({base64Encode(digest)})}});
        ASSERT_EQ(r["code"], 1) << r.dump();
        EXPECT_EQ(r["error"], "");
        auto sig = base64Decode(r["data"].get<std::string>());
        ASSERT_TRUE(sig);
        EXPECT_TRUE(verifiesWith(b.id.der, digest, *sig)) << len;
    }
    ASSERT_EQ(b.prompts.size(), 2u);
    EXPECT_EQ(b.prompts[0].company, "Nguyễn Văn A");
    EXPECT_EQ(b.prompts[0].taxCode, "0101234567");
    EXPECT_EQ(b.prompts[0].purpose, "Ký hash VNPT");
    EXPECT_EQ(b.prompts[0].mode, "local");
    EXPECT_EQ(b.token->lastPin, "123456");

    // Delimited form.
    std::string reply = b.send({{"functionID", 5},
                                {"funcCallback", "done"},
                                {"FUNC_ARGS", Json::array({b64(std::string(20, 'z'))})}});
    EXPECT_TRUE(reply.starts_with(R"({"code":1,"data":")")) << reply;
    EXPECT_TRUE(reply.ends_with(R"(","error":""}*done)")) << reply;
}

TEST(VNPTSignHash, InputFaultsNeverReachThePromptOrTheToken) {
    Bridge b;
    b.chooseCertificate();
    int listings = b.listings;
    struct Case {
        const char* name;
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {"no arguments", {{"FUNC_ID", "5"}}, "Thiếu dữ liệu ký"},
        {"an empty argument list",
         {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array()}},
         "Thiếu dữ liệu ký"},
        {"not Base64",
         {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({"not base64!"})}},
         "Dữ liệu Base64 không hợp lệ"},
        {"empty text",
         {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({""})}},
         "Dữ liệu Base64 không hợp lệ"},
        {"a number",
         {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({12})}},
         "Dữ liệu Base64 không hợp lệ"},
        {"a 48-byte hash",
         {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({b64(std::string(48, 'h'))})}},
         "Hash phải dài 20 hoặc 32 byte"},
        {"a 33-byte hash",
         {{"FUNC_ID", "signhash"}, {"FUNC_ARGS", Json::array({b64(std::string(33, 'h'))})}},
         "Hash phải dài 20 hoặc 32 byte"},
        {"not a PDF",
         {{"FUNC_ID", "1"}, {"FUNC_ARGS", Json::array({b64("%PDX-1.7 ...")})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {"too short for a PDF",
         {{"FUNC_ID", "signPDF"}, {"FUNC_ARGS", Json::array({b64("%PDF")})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {"a PDF of 20 MiB and one byte",
         {{"FUNC_ID", "1"}, {"FUNC_ARGS", Json::array({b64(pdfOfSize(20971520 + 1))})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        // The PDF helper could not read these: the signing would fail after the PIN.
        {"a PDF cut short before its cross-reference",
         {{"FUNC_ID", "1"}, {"FUNC_ARGS", Json::array({b64(pdfOfSize(2000).substr(0, 1500))})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {"a PDF whose startxref points past its end",
         {{"FUNC_ID", "1"},
          {"FUNC_ARGS",
           Json::array({b64("%PDF-1.4\n1 0 obj << >> endobj\nstartxref\n9999\n%%EOF\n")})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {"a PDF whose startxref points at no cross-reference",
         {{"FUNC_ID", "1"},
          {"FUNC_ARGS",
           Json::array({b64("%PDF-1.4\n1 0 obj << >> endobj\nstartxref\n3\n%%EOF\n")})}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json r = b.sendJson(c.request);
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["data"], "");
        EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_EQ(b.listings, listings);  // answered before any identity lookup
    EXPECT_TRUE(b.prompts.empty());
    EXPECT_EQ(b.token->signs, 0);
}

TEST(VNPTSignPDF, TwentyMiBExactlyGoesToTheHelper) {
    Bridge b;
    b.chooseCertificate();
    std::string pdf = pdfOfSize(20971520);
    ASSERT_EQ(pdf.size(), 20971520u);
    Json r = b.sendJson({{"FUNC_ID", "signpdf"}, {"FUNC_ARGS", Json::array({b64(pdf)})}});
    ASSERT_EQ(r["code"], 1) << r["error"];
    auto out = base64Decode(r["data"].get<std::string>());
    ASSERT_TRUE(out);
    ASSERT_GT(out->size(), pdf.size());
    Bytes sig(out->begin() + static_cast<long>(pdf.size()), out->end());
    EXPECT_TRUE(verifiesWith(b.id.der, sha256(pdf), sig));
    ASSERT_EQ(b.prompts.size(), 1u);
    EXPECT_EQ(b.prompts[0].purpose, "Ký PDF VNPT");
}

TEST(VNPTSigning, TheTokenChangedWhileThePINWasTyped) {
    Bridge b;
    b.chooseCertificate();
    Json hash = {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({b64(std::string(32, 'a'))})}};

    // Same slot, reader and certificate, but the token behind the slot is
    // another one (another serial): the fresh identity's id differs.
    int before = b.listings;
    b.onListing = [&](int n) {
        if (n == before + 2) {
            b.identities[0].token.SerialNumber = "SN-2";
        }
    };
    Json r = b.sendJson(hash);
    EXPECT_EQ(r["error"], "Lỗi ký số: Chứng thư đã thay đổi");
    EXPECT_EQ(b.token->signs, 0);
    EXPECT_EQ(b.prompts.size(), 1u);

    // Another certificate under the same id: the selection is dropped.
    Bridge c;
    c.chooseCertificate();
    before = c.listings;
    test::TestIdentity other = test::makeIdentity(c.dir.path(), "other");
    c.onListing = [&](int n) {
        if (n == before + 2) {
            c.identities = {c.identityFor(other.der, "local")};
        }
    };
    r = c.sendJson(hash);
    EXPECT_EQ(r["error"], "Lỗi ký số: Token hoặc chứng thư đã thay đổi; hãy chọn lại chứng thư");
    EXPECT_EQ(c.token->signs, 0);
    r = c.sendJson(hash);
    EXPECT_EQ(r["error"], "Hãy chọn chứng thư trước khi ký");
}

TEST(VNPTSigning, ARemoteIdentitySignsOnlyOnTheReaderItWasChosenOn) {
    // Two hub clients to a hub that is not there: the first is the one the
    // identity was chosen on, the second replaced it (a reconnect, a mode
    // switch). The XML command must not take the new one.
    Bridge b;
    auto first = RemoteTokenReader::create("http://127.0.0.1:9", "token", "host-1");
    auto second = RemoteTokenReader::create("http://127.0.0.1:9", "token", "host-1");
    b.identities[0].local = nullptr;
    b.identities[0].remote = first;
    b.identities[0].mode = "online";
    b.chooseCertificate();
    b.identities[0].remote = second;
    for (const char* id : {"2", "5", "10"}) {
        Json r =
            b.sendJson({{"FUNC_ID", id}, {"FUNC_ARGS", Json::array({b64(std::string(32, 'r'))})}});
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["error"], std::string(id) == "2"
                                  ? "Token hoặc chứng thư đã thay đổi; hãy chọn lại chứng thư"
                                  : "Hãy chọn chứng thư trước khi ký")
            << id;
    }
    EXPECT_TRUE(b.prompts.empty());
    // Chosen again on the new reader, a signing goes to that reader (and
    // fails there, as the hub is down), never to another.
    b.chooseCertificate();
    Json r = b.sendJson({{"FUNC_ID", "2"}, {"FUNC_ARGS", Json::array({kInvoice})}});
    EXPECT_EQ(r["code"], 0);
    EXPECT_NE(r["error"].get<std::string>().find("Hub"), std::string::npos) << r.dump();
    EXPECT_EQ(b.prompts.back().mode, "online");

    // The reader replaced while the PIN window is open: the step fails.
    int before = b.listings;
    b.onListing = [&](int n) {
        if (n == before + 2) {
            b.identities[0].remote = first;
        }
    };
    r = b.sendJson({{"FUNC_ID", "2"}, {"FUNC_ARGS", Json::array({kInvoice})}});
    EXPECT_EQ(r["error"], "Lỗi ký số: Token hoặc chứng thư đã thay đổi; hãy chọn lại chứng thư");
    EXPECT_EQ(b.token->signs, 0);
    first->Close();
    second->Close();
}

TEST(VNPTSigning, ASignatureOfAnotherKeyNeverLeaves) {
    Bridge b;
    test::TestIdentity other = test::makeIdentity(b.dir.path(), "other");
    b.identities[0].local = std::make_shared<FakeToken>(readKey(other.keyPem));
    b.chooseCertificate();
    for (const char* id : {"5", "2", "10", "1"}) {
        SCOPED_TRACE(id);
        std::string arg = std::string(id) == "1"    ? b64(pdfOfSize(300))
                          : std::string(id) == "2"  ? b64(kInvoice)
                          : std::string(id) == "10" ? std::string("[\"abc\"]")
                                                    : b64(std::string(32, 'q'));
        Json r = b.sendJson({{"FUNC_ID", id}, {"FUNC_ARGS", Json::array({arg})}});
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["data"], "");
        EXPECT_NE(r["error"].get<std::string>().find("verification failed"), std::string::npos)
            << r.dump();
    }
}

TEST(VNPTSigning, PromptOutcomeAndPINWindowValues) {
    Bridge b;
    b.identities[0].mode = "online";
    b.chooseCertificate();
    b.promptError = "Người dùng đã hủy nhập mã PIN.";
    for (const char* id : {"5", "2", "10"}) {
        std::string arg = std::string(id) == "2" ? kInvoice : b64(std::string(32, 'a'));
        Json r = b.sendJson({{"FUNC_ID", id}, {"FUNC_ARGS", Json::array({arg})}});
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["error"], "Người dùng đã hủy nhập mã PIN.");
    }
    EXPECT_EQ(b.token->signs, 0);
    ASSERT_EQ(b.prompts.size(), 3u);
    EXPECT_EQ(b.prompts[1].company, "Nguyễn Văn A");
    EXPECT_EQ(b.prompts[1].taxCode, "0101234567");
    EXPECT_EQ(b.prompts[1].purpose, "Ký tài liệu XML (VNPT-CA)");
    EXPECT_EQ(b.prompts[2].purpose, "Đăng nhập Cổng Dịch Vụ Công Quốc Gia (VNPT-CA)");
    for (const auto& p : b.prompts) {
        EXPECT_EQ(p.mode, "online");  // the identity's own mode
    }

    // A subject without "MST:" shows no tax code, never a sample value.
    Bridge c;
    test::IdentityOptions o;
    o.subject = {{"CN", "Không mã số thuế"}, {"O", "Quilla"}};
    test::TestIdentity plain = test::makeIdentity(c.dir.path(), "plain", o);
    c.identities = {c.identityFor(plain.der, "local")};
    c.identities[0].local = std::make_shared<FakeToken>(readKey(plain.keyPem));
    c.chooseCertificate();
    Json r = c.sendJson({{"FUNC_ID", "2"}, {"FUNC_ARGS", Json::array({kInvoice})}});
    EXPECT_EQ(r["code"], 1);
    ASSERT_EQ(c.prompts.size(), 1u);
    EXPECT_EQ(c.prompts[0].taxCode, "");
    EXPECT_EQ(c.prompts[0].company, "Không mã số thuế");
}

TEST(VNPTSignXML, Base64OrTextAndBadCertificate) {
    Bridge b;
    b.chooseCertificate();
    Json r = b.sendJson({{"FUNC_ID", "signXML"}});
    EXPECT_EQ(r["error"], "Thiếu dữ liệu XML để ký.");
    const std::string asBase64 = "<HDon>b64<DSCKS><NBan/></DSCKS></HDon>";
    const std::string asText = "<HDon>text<DSCKS><NBan/></DSCKS></HDon>";
    for (const std::string& arg : {b64(asBase64), asText}) {
        r = b.sendJson({{"FUNC_ID", "2"}, {"FUNC_ARGS", Json::array({arg})}});
        ASSERT_EQ(r["code"], 1) << r.dump();
        auto signedXML = base64Decode(r["data"].get<std::string>());
        ASSERT_TRUE(signedXML);
        std::string text = bytesToString(*signedXML);
        EXPECT_TRUE(text.starts_with(arg.starts_with("<") ? arg : asBase64)) << text;
    }

    // A certificate that does not parse: refused before the prompt.
    Bridge c;
    c.identities[0].cert.Raw = {0x30, 0x03, 0x02, 0x01, 0x01};
    c.chooseCertificate();
    for (const char* id : {"2", "10", "5"}) {
        r = c.sendJson({{"FUNC_ID", id}, {"FUNC_ARGS", Json::array({b64(std::string(32, 'x'))})}});
        EXPECT_EQ(r["error"], "Chứng thư không hợp lệ") << id;
    }
    EXPECT_TRUE(c.prompts.empty());
}

// Every signing command makes RSA signatures: a certificate with another key
// is refused before the PIN window, whatever the command.
TEST(VNPTSigning, AKeyOtherThanRSAIsRefusedBeforeThePrompt) {
    Bridge b;
    test::IdentityOptions o;
    o.keyType = "ec";
    test::TestIdentity ec = test::makeIdentity(b.dir.path(), "ec", o);
    b.identities = {b.identityFor(ec.der, "local")};
    b.identities[0].local = std::make_shared<FakeToken>(readKey(ec.keyPem));
    b.chooseCertificate();
    const std::pair<const char*, std::string> commands[] = {
        {"5", b64(std::string(32, 'h'))},
        {"1", b64(pdfOfSize(300))},
        {"2", kInvoice},
        {"10", "[\"abc\"]"},
    };
    for (const auto& [id, arg] : commands) {
        SCOPED_TRACE(id);
        Json r = b.sendJson({{"FUNC_ID", id}, {"FUNC_ARGS", Json::array({arg})}});
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["error"], "Chưa hỗ trợ khóa không phải RSA");
    }
    EXPECT_TRUE(b.prompts.empty());
}

// A document that no PIN could get signed is refused before the PIN window,
// with the message its signing would end in; the identity comes first.
TEST(VNPTSignXML, WhatCannotBeSignedIsRefusedBeforeThePrompt) {
    Bridge b;
    b.chooseCertificate();
    struct Case {
        const char* name;
        std::string xml;
        std::string errorPrefix;
    } cases[] = {
        {"not XML", "chữ ký", "Lỗi ký số: parse XML failed: "},
        {"XML cut short", "<HDon><DLHDon Id=\"a\">", "Lỗi ký số: parse XML failed: "},
        {"an invoice without the seller's place",
         "<HDon><DLHDon Id=\"a\">1</DLHDon><DSCKS><NMua/></DSCKS></HDon>",
         "Lỗi ký số: target node '/HDon/DSCKS/NBan' not found for signature insertion"},
        {"a declaration without the taxpayer's place",
         "<TKhai><DLTKhai Id=\"t\">1</DLTKhai></TKhai>",
         "Lỗi ký số: target node '/TKhai/DSCKS/NNT' not found for signature insertion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& arg : {c.xml, b64(c.xml)}) {
            Json r = b.sendJson({{"FUNC_ID", "signXml"}, {"FUNC_ARGS", Json::array({arg})}});
            EXPECT_EQ(r["code"], 0);
            EXPECT_EQ(r["data"], "");
            EXPECT_EQ(r["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << r.dump();
        }
    }
    EXPECT_TRUE(b.prompts.empty());
    EXPECT_EQ(b.token->signs, 0);

    // Without a certificate chosen on the connection, that is said first.
    Bridge fresh;
    Json r = fresh.sendJson({{"FUNC_ID", "2"}, {"FUNC_ARGS", Json::array({"chữ ký"})}});
    EXPECT_EQ(r["error"], "Hãy chọn chứng thư trước khi ký");
}

Result<std::string> cmsContent(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<CMS_ContentInfo, OpensslFree<CMS_ContentInfo_free>> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms || CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                           CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return fail("CMS does not verify");
    }
    return memoryBioText(out.get());
}

TEST(VNPTSignCMS, DetachedAndAttachedItemsInBothForms) {
    Bridge b;
    b.chooseCertificate();
    Json items = Json::array(
        {Json{{"data", b64("detached bytes")}, {"type", "cmsdetached"}}, "plain text, not Base64"});
    Json r = b.sendJson({{"FUNC_ID", "signCMS"}, {"FUNC_ARGS", Json::array({items.dump()})}});
    ASSERT_EQ(r["code"], 1) << r.dump();
    EXPECT_EQ(r["error"], "");
    auto list = parseJson(r["data"].get<std::string>());
    ASSERT_TRUE(list && list->is_array() && list->size() == 2) << r.dump();
    auto first = parseJson((*list)[0].get<std::string>());
    auto second = parseJson((*list)[1].get<std::string>());
    ASSERT_TRUE(first && second);
    std::string serial = certificateInfoFromDer(stringToBytes(b.id.der))->SerialNumber;
    EXPECT_EQ((*list)[0].get<std::string>(),
              R"({"code":0,"data":")" + (*first)["data"].get<std::string>() +
                  R"(","error":"","serial":")" + serial + R"(","type":"cmsdetached"})");
    auto sig = base64Decode((*first)["data"].get<std::string>());
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifiesWith(b.id.der, sha1(stringToBytes("detached bytes")), *sig));
    EXPECT_EQ((*second)["type"], "cms");
    EXPECT_EQ((*second)["code"], 0);
    EXPECT_EQ((*second)["serial"], serial);
    EXPECT_EQ((*second)["signature"], (*second)["data"]);
    auto cms = base64Decode((*second)["data"].get<std::string>());
    ASSERT_TRUE(cms);
    auto content = cmsContent(*cms);
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(*content, "plain text, not Base64");
    ASSERT_EQ(b.prompts.size(), 1u);  // one PIN for the batch

    // Delimited: the bare array text and the callback.
    std::string reply =
        b.send({{"functionID", 10}, {"funcCallback", "cb"}, {"FUNC_ARGS", Json::array({items})}});
    ASSERT_TRUE(reply.ends_with("*cb")) << reply;
    auto bare = parseJson(reply.substr(0, reply.size() - 3));
    ASSERT_TRUE(bare && bare->is_array() && bare->size() == 2) << reply;
}

TEST(VNPTSignCMS, BatchRefusalsAndFailures) {
    Bridge b;
    Json r = b.sendJson({{"FUNC_ID", "signarrdata"}, {"FUNC_ARGS", Json::array({"[\"a\"]"})}});
    EXPECT_EQ(r["error"], "Hãy chọn chứng thư trước khi ký");
    b.chooseCertificate();
    r = b.sendJson({{"FUNC_ID", "10"}});
    EXPECT_EQ(r["error"], "Thiếu dữ liệu CMS để ký.");
    for (const Json& arg :
         {Json("[]"), Json::array(), Json("[1,true,null]"), Json(5), Json(nullptr)}) {
        r = b.sendJson({{"FUNC_ID", "signMultiCMS"}, {"FUNC_ARGS", Json::array({arg})}});
        EXPECT_EQ(r["error"], "Dữ liệu ký không hợp lệ.") << arg.dump();
    }
    EXPECT_TRUE(b.prompts.empty());
    EXPECT_EQ(b.token->signs, 0);

    // Not JSON at all: one item holding the whole text.
    r = b.sendJson({{"FUNC_ID", "signdata"}, {"FUNC_ARGS", Json::array({"just text"})}});
    ASSERT_EQ(r["code"], 1);
    EXPECT_EQ(parseJson(r["data"].get<std::string>())->size(), 1u);

    // The second item fails: no partial result.
    int signs = b.token->signs;
    int calls = 0;
    b.hooks.promptPINAndSign = [&](const std::string&, const std::string&, const std::string&,
                                   const std::string&, const SignWithPIN& sign) -> Status {
        ++calls;
        return sign("123456");
    };
    // Fail the second signature by failing from the second call on.
    struct SecondFails : FakeToken {
        using FakeToken::FakeToken;
        Result<Bytes> SignHash(uint64_t s, const std::string& p, const Bytes& i,
                               const Bytes& d) override {
            if (signs == 1) {
                ++signs;
                return fail("pkcs11: CKR_DEVICE_REMOVED");
            }
            return FakeToken::SignHash(s, p, i, d);
        }
    };
    auto second = std::make_shared<SecondFails>(readKey(b.id.keyPem));
    b.identities[0].local = second;
    b.session.selected->local = second;
    r = b.sendJson({{"FUNC_ID", "10"}, {"FUNC_ARGS", Json::array({"[\"a\",\"b\",\"c\"]"})}});
    EXPECT_EQ(r["code"], 0);
    EXPECT_EQ(r["data"], "");
    EXPECT_EQ(r["error"], "pkcs11: CKR_DEVICE_REMOVED");
    EXPECT_EQ(second->signs, 2);  // the third item was never tried
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.token->signs, signs);
}

}  // namespace
}  // namespace quilla
