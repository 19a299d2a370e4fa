// The MISA signing actions end to end below the listeners: the token service
// over SoftHSM with real token workers (this program started again with
// "--token-worker"), a stand-in prompt window that prints the PIN a test
// scripts and records its arguments, and every result checked by xmlsec1 or
// openssl.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "bridges/common/pin_prompt.hpp"
#include "bridges/misa/commands.hpp"
#include "platform/prompt_tools.hpp"
#include "support/codec.hpp"
#include "support/env.hpp"
#include "support/fake_hub.hpp"
#include "support/fault_pkcs11.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "support/stand_in.hpp"
#include "support/stderr_capture.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"
#include "token/signing_mode.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

// Unusual enough that finding it in the captured log can only mean that the PIN was written there.
constexpr const char* kPin = "pin-5173";
constexpr const char* kAlertTitle = "QUILLA SIGN - Lỗi Ký Số";

// The escaped "&amp;", "&lt;" and "&gt;" and the line break before DSCKS would show any rewriting
// of the text, as the signed result is compared with this string byte by byte outside the
// signature.
const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HDon><DLHDon Id=\"K25TAA-7\"><TTChung><SHDon>7</SHDon></TTChung><NDHDon><NBan><Ten>Công "
    "ty &amp; Co</Ten></NBan><NMua><Ten>Khách &lt;lẻ&gt;</Ten></NMua></NDHDon></DLHDon>\n"
    "<DSCKS><NBan /><NMua /></DSCKS></HDon>\n";
// The root has an Id of its own, "outer", so picking the first Id in the document would sign the
// wrong element; "TK-01" is the right one. The default namespace also applies to DLTKhai, which
// matters when xmlsec1 is told where the id is.
const std::string kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<TKhai xmlns=\"http://kekhaithue.gdt.gov.vn/TKhaiThue\" Id=\"outer\"><DLTKhai "
    "Id=\"TK-01\"><TTinChung><MST>0101234567</MST><KyKKhai>01/2025</KyKKhai></TTinChung>"
    "<CTieuTKhaiChinh><ct21>1000000</ct21></CTieuTKhaiChinh></DLTKhai><DSCKS><NNT/></DSCKS>"
    "</TKhai>";

class MisaSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", home.path());
        env.set("QUILLA_DLL_PATH", kSoftHsmModule);
        env.unset("ORU_DLL_PATH");
        setSigningModeLocal();
        // identityOptions() is virtual and is called here, not in a constructor, so that the
        // override of a derived fixture takes effect.
        identity = makeIdentity(files.path(), "signer", identityOptions());
        token.activate();
        setPromptToolsForTesting(PromptTools{{prompt.path()}, zenity.path()});
    }
    void TearDown() override {
        waitForDetachedAlerts();
        setPromptToolsForTesting(std::nullopt);
        setSigningModeLocal();
    }
    virtual IdentityOptions identityOptions() { return {}; }

    // The token service after its first scan, over the default driver (or `driver`).
    void startService(const std::string& driver = kSoftHsmModule,
                      std::function<SigningModeView()> mode = nullptr) {
        TokenServiceHooks hooks = defaultTokenServiceHooks();
        // Without a mode the default hook stays. RemoteRetry passes its own, so that the service
        // keeps to the local token while the global mode is online.
        if (mode) {
            hooks.signingMode = std::move(mode);
        }
        env.set("QUILLA_DLL_PATH", driver);
        // A second call replaces the earlier service, which is how a case makes a change on the
        // token visible: the new one starts with a fresh scan.
        svc = std::make_shared<TokenService>(driver, hooks);
        ASSERT_TRUE(svc->updateHardwareStatus());
    }
    void plugIdentity() {
        // The certificate goes onto the token before the service starts, because the single scan
        // in startService() is what finds it.
        token.importIdentity(identity, "a1");
        startService();
    }

    Json run(const Json& request) { return handleMISACommandMac(request, *svc); }
    // A reply carries its result as JSON text inside the "data" string, so it takes a second
    // parse. Use it only on replies that have a string there.
    static Json payload(const Json& reply) {
        auto p = parseJson(reply["data"].get<std::string>());
        EXPECT_TRUE(p) << reply.dump();
        return p ? *p : Json();
    }

    // xmlsec1 --verify with the signer's certificate; 0 when the signature holds.
    int xmlsecVerify(const std::string& xml, const std::vector<std::string>& idAttrs) {
        writeFile(files.file("check.xml"), xml);
        std::vector<std::string> argv{"xmlsec1", "--verify", "--pubkey-cert-pem", identity.certPem};
        // xmlsec1 takes one option for each element whose Id may be referred to; an element in a
        // namespace is written as the namespace, a colon and the name.
        for (const auto& a : idAttrs) {
            argv.push_back("--id-attr:Id");
            argv.push_back(a);
        }
        argv.push_back(files.file("check.xml"));
        auto r = runCommand(argv);
        // A failed check already fails the case here, so this helper suits only signatures that
        // are meant to hold.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode;
    }

    // The alert runs of the stand-in (after the detached alerts ended).
    std::vector<std::vector<std::string>> alerts() {
        // Without this wait an alert still starting up would be missing from the list.
        waitForDetachedAlerts();
        std::vector<std::vector<std::string>> out;
        for (int i = 1; i <= prompt.runs(); ++i) {
            auto a = prompt.args(i);
            // PIN windows and alerts go through the same program and share one run count. An alert
            // is told apart by its first argument; a PIN window's first argument is "--company".
            if (!a.empty() && a[0] == "--alert") {
                out.push_back(a);
            }
        }
        return out;
    }

    int pinWindows() { return prompt.runs() - static_cast<int>(alerts().size()); }

    EnvGuard env;
    TempDir home, files;
    SoftHsmToken token{"Quilla Test", kPin};
    TestIdentity identity;
    StandIn prompt{"native-prompt"};
    StandIn zenity{"zenity"};
    std::shared_ptr<TokenService> svc;
};

// Mixes keys the handler uses with ones it should hand back untouched: "portalExtra" and the
// "other" entry of the seller are unknown to it. The quotes in the company name show whether the
// name reaches the prompt as one intact argument.
Json xmlRequest(const std::string& action, Json files) {
    return {{"action", action},
            {"sessionId", "sess-1"},
            {"jsCallBackFn", "cbSign"},
            {"jsObject", "kyso"},
            {"files", std::move(files)},
            {"sellerInfo", {{"sellerLegalName", "CÔNG TY \"Ánh Dương\""}, {"other", 1}}},
            {"taxcode", "0101234567"},
            {"portalExtra", {{"z", 1}, {"a", Json::array({true, nullptr})}}}};
}

TEST_F(MisaSigning, InvoiceAndDeclarationVerifyWithXmlsec) {
    plugIdentity();
    prompt.reply(1, std::string("PIN:") + kPin + "\n");
    // Capturing starts before the request, so the search for the PIN at the end covers all of the
    // signing.
    StderrCapture log;
    // Three kinds of element in one list: Base64 with every optional field, plain XML with only a
    // name, and a string that is no file at all.
    Json files =
        Json::array({{{"data", base64Encode(kInvoice)},
                      {"name", "hd7.xml"},
                      {"fileExtension", ".xml"},
                      {"invoiceElectronicID", "E7"},
                      {"transactionID", "T7"}},
                     {{"data", kDeclaration}, {"name", "tk.xml"}},  // the text itself, not Base64
                     "not an object"});
    // The action's name mentions a buyer, yet the signature is expected in the seller's place,
    // under NBan with the Id "seller".
    Json reply = run(xmlRequest("SignXMLBuyer", files));
    ASSERT_EQ(reply["status"], true) << reply.dump();
    EXPECT_EQ(reply["code"], "00");
    EXPECT_EQ(reply["message"], "Success");
    EXPECT_EQ(reply["sessionId"], "sess-1");
    EXPECT_EQ(reply["jsCallBackFn"], "cbSign");
    EXPECT_EQ(reply["data"], reply["data_info"]);

    // One PIN window, with the seller and the tax code of the request.
    ASSERT_EQ(prompt.runs(), 1);
    // The arguments are compared as a list, so the quotes inside the company name must arrive
    // unescaped and in one piece.
    EXPECT_EQ(prompt.args(1),
              (std::vector<std::string>{"--company", "CÔNG TY \"Ánh Dương\"", "--tax-code",
                                        "0101234567", "--invoice-id", "Ký tờ khai/hóa đơn MISA",
                                        "--sign-mode", "local"}));

    Json p = payload(reply);
    // The three keys that steer the call are removed from the payload; the session id and the
    // portal's own data are handed back with the signer's details added.
    EXPECT_FALSE(p.contains("action"));
    EXPECT_FALSE(p.contains("jsObject"));
    EXPECT_FALSE(p.contains("jsCallBackFn"));
    EXPECT_EQ(p["sessionId"], "sess-1");
    EXPECT_EQ(p["taxcode"], "0101234567");
    EXPECT_EQ(p["sellerInfo"]["other"], 1);
    EXPECT_EQ(p["portalExtra"]["a"], Json::array({true, nullptr}));
    EXPECT_EQ(p["CertName"], "Nguyễn Văn A");
    EXPECT_EQ(p["serialNumbers"], "A1B2C3D");
    EXPECT_EQ(p["SignByCaption"], "Nguyễn Văn A");
    EXPECT_EQ(p["signByCaption"], "Ký bởi: Nguyễn Văn A");
    EXPECT_EQ(p["SignReasonCaption"], "");
    ASSERT_TRUE(p["metaData"].is_object());
    EXPECT_EQ(p["metaData"].size(), 8u);
    EXPECT_EQ(p["metaData"]["signByCaption"], "Ký bởi: Nguyễn Văn A");
    EXPECT_EQ(p["metaData"]["signLocationCaption"], "");
    EXPECT_EQ(p["SignDateCaption"].get<std::string>().size(), 10u);  // DD/MM/YYYY
    // The lower-case caption is the upper-case one with a label in front, so the two must come
    // from the same date.
    EXPECT_EQ(p["signDateCaption"], "Ký ngày: " + p["SignDateCaption"].get<std::string>());
    // Only the length is checked, because the values follow the clock and the certificate: 10
    // characters of date, one separator and 8 of time make 19.
    EXPECT_EQ(p["SignDate"].get<std::string>().size(), 19u);
    EXPECT_EQ(p["CertToDate"].get<std::string>().size(), 19u);

    ASSERT_EQ(p["files"].size(), 2u);  // the element that is not an object is dropped
    const Json& inv = p["files"][0];
    EXPECT_EQ(inv["name"], "hd7.xml");
    EXPECT_EQ(inv["fileExtension"], ".xml");
    EXPECT_EQ(inv["invoiceElectronicID"], "E7");
    EXPECT_EQ(inv["transactionID"], "T7");
    EXPECT_EQ(inv["certInfor"], "A1B2C3D");
    EXPECT_EQ(inv["signByCaption"], "Ký bởi: Nguyễn Văn A");
    // An optional field that the request left out comes back as an empty string, not as a missing
    // key.
    EXPECT_EQ(p["files"][1]["invoiceElectronicID"], "");
    auto invXml = base64Decode(inv["data"].get<std::string>());
    ASSERT_TRUE(invXml);
    // Each signed file is returned twice, as Base64 in "data" and as plain text in "text", and
    // both must hold the same bytes.
    EXPECT_EQ(bytesToString(*invXml), inv["text"].get<std::string>());
    EXPECT_EQ(xmlsecVerify(inv["text"], {"DLHDon"}), 0);
    // Only the signature was added; the rest of the invoice is as it came.
    std::string signedInv = inv["text"];
    // Searching for NBan together with the signature skips the earlier NBan that describes the
    // seller.
    size_t at = signedInv.find("<NBan><Signature Id=\"seller\"");
    ASSERT_NE(at, std::string::npos);
    // The empty element is opened into a pair to take the signature, so the two texts agree up to
    // where "<NBan />" stood. With the check of the ending below, this covers everything outside
    // the signature.
    EXPECT_EQ(signedInv.substr(0, at), kInvoice.substr(0, kInvoice.find("<NBan />")));
    EXPECT_TRUE(signedInv.ends_with("</Signature></NBan><NMua /></DSCKS></HDon>\n"));

    std::string signedDecl = p["files"][1]["text"];
    // The reference names the inner DLTKhai and not the root, whose Id is "outer".
    EXPECT_NE(signedDecl.find("<Reference URI=\"#TK-01\">"), std::string::npos);
    EXPECT_NE(signedDecl.find("<NNT><Signature Id=\"seller\""), std::string::npos);
    // The element's name needs its namespace here, unlike the invoice's DLHDon, which has none.
    EXPECT_EQ(xmlsecVerify(signedDecl, {"http://kekhaithue.gdt.gov.vn/TKhaiThue:DLTKhai"}), 0);

    EXPECT_TRUE(alerts().empty());
    std::string text = log.text();
    EXPECT_NE(text.find("[MISA-SIGN-XML] ✅ Ký file XML thành công: \"hd7.xml\" ("),
              std::string::npos);
    EXPECT_EQ(text.find(kPin), std::string::npos) << "the PIN reached the log";
}

TEST_F(MisaSigning, ABrokenSecondFileEndsTheBatch) {
    plugIdentity();
    prompt.reply(1, std::string("PIN:") + kPin);
    // The files before and after the broken one are valid, so the failure can only come from the
    // second.
    Json files = Json::array({{{"data", kInvoice}, {"name", "1.xml"}},
                              {{"data", "<HDon><DLHDon Id=\"x\">"}, {"name", "2.xml"}},
                              {{"data", kInvoice}, {"name", "3.xml"}}});
    Json reply = run(xmlRequest("signxml", files));
    EXPECT_EQ(reply["status"], false);
    EXPECT_EQ(reply["code"], "02");
    EXPECT_EQ(reply["message"].get<std::string>().rfind("Lỗi ký số: parse XML failed: ", 0), 0u)
        << reply["message"];
    // Nothing is delivered for the first file either: a batch is signed completely or not at all.
    EXPECT_EQ(reply["data"], "[]");
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    // In an alert run, argument 2 is the title and argument 4 the text, so the user is shown the
    // same message that the page receives.
    EXPECT_EQ(a[0][2], kAlertTitle);
    EXPECT_EQ(a[0][4], reply["message"]);
}

TEST_F(MisaSigning, MissingInputIsRefusedBeforeThePrompt) {
    plugIdentity();
    const Json requests[] = {
        {{"action", "signxml"}},
        {{"action", "signXmlForIvan"}, {"files", Json::array()}},
        {{"action", "signxml"}, {"files", "x"}},
    };
    // The list of files is missing, empty and of the wrong type in turn, and all three give the
    // same answer.
    for (const auto& r : requests) {
        Json reply = run(r);
        EXPECT_EQ(reply["code"], "04");
        EXPECT_EQ(reply["message"], "Không tìm thấy dữ liệu XML để ký.");
        EXPECT_EQ(reply["data"], "[]");
    }
    // A null value, an empty list and a plain string all count as having no hashes.
    for (const Json& hashes : {Json(), Json::array(), Json("abc")}) {
        Json reply = run({{"action", "signhash"}, {"HashToSigns", hashes}});
        EXPECT_EQ(reply["code"], "05");
        EXPECT_EQ(reply["message"], "Không tìm thấy danh sách Hash để ký.");
    }
    // A digest of the wrong shape: refused with its place, before the prompt.
    const std::string good = std::string(64, 'a');
    // A SHA-256 digest is 64 hex digits. The bad entries are a short text, 62 digits for 31 bytes,
    // Base64 of 33 bytes, and a number. Places count from 1, so a bad entry after one good one is
    // reported as the second, and the good one is not signed.
    const std::pair<Json, std::string> bad[] = {
        {Json::array({good, "abc"}), "Hash thứ 2 "},
        {Json::array({std::string(62, 'a')}), "Hash thứ 1 "},
        {Json::array({good, good, base64Encode(Bytes(33, 1))}), "Hash thứ 3 "},
        {Json::array({7}), "Hash thứ 1 "},
    };
    for (const auto& [hashes, place] : bad) {
        Json reply = run({{"action", "signhash"}, {"HashToSigns", hashes}});
        EXPECT_EQ(reply["status"], false);
        EXPECT_EQ(reply["code"], "05");
        // The expected text ends with a blank, so place 1 cannot be mistaken for 10 or more.
        EXPECT_EQ(reply["message"].get<std::string>().rfind(place, 0), 0u) << reply["message"];
        EXPECT_EQ(reply["data"], "[]");
    }
    // Zero runs means that no alert was shown either: missing or malformed input is reported to
    // the page alone.
    EXPECT_EQ(prompt.runs(), 0);
}

// What no PIN could get signed is answered before the PIN window, with the
// reply its signing would end in; a list without any document is missing
// input, never a success with nothing signed.
TEST_F(MisaSigning, DocumentsThatCannotBeSignedAreRefusedBeforeThePINWindow) {
    plugIdentity();
    // Well-formed and with an Id to refer to, but only the buyer has a place under DSCKS, so the
    // missing NBan is the one reason to refuse it.
    const std::string noPlace =
        "<HDon><DLHDon Id=\"K1\"><SHDon>1</SHDon></DLHDon><DSCKS><NMua /></DSCKS></HDon>";
    // The place that is there, TTHC, belongs to someone else; a taxpayer's signature needs NNT.
    const std::string declarationNoPlace =
        "<TKhai><DLTKhai Id=\"TK\"><MST>1</MST></DLTKhai><DSCKS><TTHC /></DSCKS></TKhai>";
    // The number of alerts tells the two kinds of refusal apart: a list without any document ends
    // in "04" silently, while a document that cannot be signed ends in "02" with one alert.
    struct Case {
        const char* name;
        Json files;
        std::string code, messagePrefix;
        size_t alerts;
    } cases[] = {
        {"no object among the files", Json::array({"a", 1, nullptr}), "04",
         "Không tìm thấy dữ liệu XML để ký.", 0},
        {"a document without data", Json::array({{{"name", "rong.xml"}}}), "02",
         "Lỗi ký số: parse XML failed: ", 1},
        {"the second of three is not XML",
         Json::array(
             {{{"data", kInvoice}}, {{"data", "<HDon><DLHDon Id=\"x\">"}}, {{"data", kInvoice}}}),
         "02", "Lỗi ký số: parse XML failed: ", 1},
        {"an invoice without the seller's place", Json::array({{{"data", base64Encode(noPlace)}}}),
         "02", "Lỗi ký số: target node '/HDon/DSCKS/NBan' not found for signature insertion", 1},
        {"a declaration without the taxpayer's place",
         Json::array({{{"data", declarationNoPlace}}}), "02",
         "Lỗi ký số: target node '/TKhai/DSCKS/NNT' not found for signature insertion", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs and alerts add up over the whole loop, so each round compares with the counts taken
        // before its request.
        int before = prompt.runs();
        size_t alertsBefore = alerts().size();
        Json reply = run(xmlRequest("signxml", c.files));
        EXPECT_EQ(reply["status"], false);
        EXPECT_EQ(reply["code"], c.code);
        EXPECT_EQ(reply["message"].get<std::string>().rfind(c.messagePrefix, 0), 0u)
            << reply["message"];
        EXPECT_EQ(reply["data"], "[]");
        auto a = alerts();
        EXPECT_EQ(a.size() - alertsBefore, c.alerts);
        // The second condition keeps back() from reading an alert of an earlier round, or an empty
        // list, when the expected one did not come.
        if (c.alerts == 1 && a.size() > alertsBefore) {
            EXPECT_EQ(a.back()[2], kAlertTitle);
            EXPECT_EQ(a.back()[4], reply["message"]);
        }
        // Only alerts: the PIN window never opened.
        EXPECT_EQ(prompt.runs() - before, static_cast<int>(c.alerts));
    }
    EXPECT_EQ(pinWindows(), 0);
}

TEST_F(MisaSigning, CancelledPromptAndWrongPIN) {
    plugIdentity();
    prompt.reply(1, "CANCELLED\n");
    Json reply = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    EXPECT_EQ(reply["code"], "03");
    EXPECT_EQ(reply["message"], "Người dùng đã hủy hoặc không nhập mã PIN Token.");
    EXPECT_EQ(reply["data"], "[]");
    // A cancel is the user's own choice, so unlike a failure it brings up no alert.
    EXPECT_TRUE(alerts().empty());

    // The run number goes on counting through the case: this is the second window, and the wrong
    // PIN below is the third.
    prompt.reply(2, "\n");  // an empty PIN counts as a cancel
    reply = run({{"action", "signhash"}, {"HashToSigns", Json::array({std::string(40, '1')})}});
    EXPECT_EQ(reply["code"], "03");
    EXPECT_TRUE(alerts().empty());

    // Any text other than the token's PIN would do. The refusal has a message of its own but
    // shares the code "02" with other signing failures.
    prompt.reply(3, "PIN:000000\n");
    reply = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    EXPECT_EQ(reply["code"], "02");
    EXPECT_EQ(reply["message"],
              "Mã PIN không chính xác. Vui lòng kiểm tra và nhập lại đúng mã PIN của USB Token.");
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][2], kAlertTitle);
    EXPECT_EQ(prompt.runs(), 4);  // three prompts, one alert: never a second prompt
}

TEST_F(MisaSigning, NoTokenOrTwoTokens) {
    // The token is present and scanned, but nothing was imported, so the service has no
    // certificate to offer.
    startService();  // a token without any certificate
    for (const Json& request :
         {xmlRequest("signxml", Json::array({{{"data", kInvoice}}})),
          Json{{"action", "signhash"}, {"HashToSigns", Json::array({std::string(64, 'b')})}}}) {
        Json reply = run(request);
        EXPECT_EQ(reply["status"], false);
        EXPECT_EQ(reply["code"], "02");
        EXPECT_EQ(reply["message"], "Không tìm thấy USB Token");
        EXPECT_EQ(reply["data"], "[]");
    }
    Json list = run({{"action", "getcertinfor"}});
    EXPECT_EQ(list["code"], "01");
    EXPECT_EQ(list["message"], "Không tìm thấy USB Token hoặc chứng thư số.");
    EXPECT_EQ(list["data"], "[]");
    Json one = run({{"action", "getcert"}});
    // A query for one certificate answers with an empty string where the list query above answers
    // with "[]".
    EXPECT_EQ(one["data"], "");
    // The no-certificate alert shows once however many queries fail at once.
    auto a = alerts();
    EXPECT_EQ(pinWindows(), 0);
    // Four requests have failed by now, two signings and two queries, and they share a single
    // alert.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][2], "Không tìm thấy chứng thư số");
    EXPECT_NE(a[0][4].find("Không thể thực hiện ký tờ khai/hóa đơn MISA do không tìm thấy"),
              std::string::npos);

    // Two tokens, none selected in the interface: no active set either.
    token.importIdentity(identity, "a1");
    // The same identity is placed on both tokens under different ids, so the certificates do not
    // differ; having two tokens and no choice made is what leaves nothing to sign with.
    token.addToken("Second");
    token.importIdentity(identity, "b2", "Second");
    // The earlier service scanned before these imports, so a new one is started.
    startService();
    Json reply = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    EXPECT_EQ(reply["code"], "02");
    EXPECT_EQ(reply["message"], "Không tìm thấy USB Token");
    waitForDetachedAlerts();
    EXPECT_EQ(pinWindows(), 0);
}

TEST_F(MisaSigning, HashesSignedAndCheckedWithOpenssl) {
    plugIdentity();
    prompt.reply(1, std::string("PIN:") + kPin);
    Bytes sha1(20), sha256d(32);
    // The bytes differ from each other: 0 to 217 in steps of 7 for the longer digest, 200 down to
    // 181 for the shorter. Reordered or cut-off input would therefore not verify.
    for (size_t i = 0; i < 32; ++i) {
        sha256d[i] = static_cast<uint8_t>(i * 7);
        if (i < 20) {
            sha1[i] = static_cast<uint8_t>(200 - i);
        }
    }
    // One digest is in upper-case hex and the other in Base64, so both spellings are read within
    // one request.
    Json reply = run({{"action", "signHash"},
                      {"HashToSigns", Json::array({hexUpper(sha1), base64Encode(sha256d)})},
                      {"taxcode", "0101234567"}});
    ASSERT_EQ(reply["status"], true) << reply.dump();
    // Argument 1 is the value after "--company" and argument 5 the one after "--invoice-id".
    EXPECT_EQ(prompt.args(1)[1], "Nguyễn Văn A");  // no seller: the certificate's subject
    EXPECT_EQ(prompt.args(1)[5], "Ký Hash MISA");
    Json sigs = payload(reply);
    ASSERT_EQ(sigs.size(), 2u);
    // The order must match that of the request, because signatures are returned by position,
    // without naming their digest.
    const std::pair<Bytes, const char*> digests[] = {{sha1, "sha1"}, {sha256d, "sha256"}};
    for (size_t i = 0; i < 2; ++i) {
        auto sig = base64Decode(sigs[i].get<std::string>());
        ASSERT_TRUE(sig);
        writeFile(files.file("digest.bin"), bytesToString(digests[i].first));
        writeFile(files.file("sig.bin"), bytesToString(*sig));
        // The digest option makes the result depend on the algorithm named inside the signature as
        // well as on the key.
        auto r = runCommand({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", identity.certPem,
                             "-in", files.file("digest.bin"), "-sigfile", files.file("sig.bin"),
                             "-pkeyopt", std::string("digest:") + digests[i].second});
        EXPECT_EQ(r.exitCode, 0) << digests[i].second << r.out << r.err;
    }
}

TEST_F(MisaSigning, TwoRequestsPromptAtTheSameTime) {
    plugIdentity();
    // Opening a FIFO for reading waits for its writer. Reading "started.1" therefore returns once
    // the first window is up, and each window then stays open until its "block" FIFO is written.
    std::string started1 = prompt.fifo("started.1"), started2 = prompt.fifo("started.2");
    std::string block1 = prompt.fifo("block.1"), block2 = prompt.fifo("block.2");
    prompt.reply(1, "CANCELLED");
    prompt.reply(2, "CANCELLED");
    // Each thread writes its own element and the case reads them after both joins, so no lock is
    // needed. Which thread gets the first window is not fixed, hence the same scripted reply for
    // both.
    Json replies[2];
    std::thread a([&] {
        replies[0] = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    });
    std::thread b([&] {
        replies[1] =
            run({{"action", "signhash"}, {"HashToSigns", Json::array({std::string(64, 'c')})}});
    });
    // Both windows are open before either is answered: no gate between them.
    EXPECT_EQ(readFile(started1), "started\n");
    // If the requests were handled one after the other, this read would wait forever, since the
    // first window is not answered until later. Such a change shows up as a hanging test.
    EXPECT_EQ(readFile(started2), "started\n");
    writeFile(block1, "go\n");
    writeFile(block2, "go\n");
    a.join();
    b.join();
    EXPECT_EQ(replies[0]["code"], "03");
    EXPECT_EQ(replies[1]["code"], "03");
}

class ExpiredCertificate : public MisaSigning {
    IdentityOptions identityOptions() override {
        IdentityOptions o;
        // Valid from 400 days ago until 30 days ago, so the certificate has expired by the time it
        // signs.
        o.notBeforeDays = -400;
        o.notAfterDays = -30;
        return o;
    }
};

TEST_F(ExpiredCertificate, IsNotRefusedHere) {
    plugIdentity();
    prompt.reply(1, std::string("PIN:") + kPin);
    Json reply = run(xmlRequest("signInvoiceElectronic", Json::array({{{"data", kInvoice}}})));
    ASSERT_EQ(reply["status"], true) << reply.dump();
    // The check takes the public key from the given certificate, so it tells whether the signature
    // matches and says nothing about the expired dates.
    EXPECT_EQ(xmlsecVerify(payload(reply)["files"][0]["text"], {"DLHDon"}), 0);
}

// The remote retry: the local token fails to sign (a driver that corrupts
// every signature), the agent has meanwhile a remote token host.
class RemoteRetry : public MisaSigning {
  protected:
    void SetUp() override {
        MisaSigning::SetUp();
        token.importIdentity(identity, "a1");
        // The faulty driver stands in front of the same token: certificates are listed as usual
        // and only the signatures come out wrong. The local attempt therefore fails late, after
        // the PIN was given.
        std::string faulty = makeFaultModule(files.path(), "faulty.so", {"bad_signature"});
        // The set comes from the local token: the service sees local mode.
        startService(faulty, [] { return SigningModeView{}; });
    }
    // The client is closed before the host it talks to is stopped, and both before the base class
    // resets the mode. The null checks matter when a case ended before connectHost() had made
    // them.
    void TearDown() override {
        if (client) {
            client->Close();
        }
        if (host) {
            host->Stop();
        }
        MisaSigning::TearDown();
    }
    // The host registers under an id made from its first certificate's serial.
    void connectHost(std::shared_ptr<TokenAccess> reader, const std::string& der) {
        auto info = certificateInfoFromDer(stringToBytes(der));
        ASSERT_TRUE(info);
        // The client below has to ask for the same id the host registers under, so it is derived
        // from this serial in the same way.
        const std::string serial = info->SerialNumber;
        HostTimings t;
        t.handshake = testTime(5s);
        t.heartbeat = 60s;
        host = std::make_shared<TokenHostMode>(hub.baseURL(), std::string(32, 'f'), "host",
                                               "hub-token", std::move(reader), t);
        ASSERT_TRUE(host->Start());
        // The order counts: the host is connected before the client is made, the client's
        // connection is open before the mode is switched, and only then does a command find a
        // usable remote token.
        ASSERT_TRUE(hub.waitUntil([&] { return host->IsConnected(); }));
        client = RemoteTokenReader::create(hub.baseURL(), "hub-token", hostIDFromSerial(serial),
                                           stretchedHubClientTimings());
        ASSERT_TRUE(hub.waitUntil([&] { return hub.openClients() == 1; }));
        // This mode is global to the process; the base class puts it back to local in TearDown().
        setSigningModeOnline(client);
    }
    // Looks through what clients sent to the hub, so it tells whether a signing request left this
    // side, whatever the host did with it. A message without a type counts as another kind.
    bool sawSignRequest() const {
        for (const auto& m : hub.clientMessages()) {
            if (m.value("type", "") == "sign_request") {
                return true;
            }
        }
        return false;
    }

    FakeHub hub;
    std::shared_ptr<TokenHostMode> host;
    std::shared_ptr<RemoteTokenReader> client;
};

TEST_F(RemoteRetry, TheHostWithTheChosenCertificateSigns) {
    // The host shares the same token through the plain driver.
    auto reader = newTokenReaderFromPaths({kSoftHsmModule}, stretchedTokenTimings());
    ASSERT_TRUE(reader);
    connectHost(*reader, identity.der);
    // One PIN is scripted, and it has to serve both the local attempt and the remote one.
    prompt.reply(1, std::string("PIN:") + kPin);
    StderrCapture log;
    Json reply = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    ASSERT_EQ(reply["status"], true) << reply.dump();
    EXPECT_TRUE(sawSignRequest());
    // The local driver spoils its signatures, so one that verifies must have come from the host.
    EXPECT_EQ(xmlsecVerify(payload(reply)["files"][0]["text"], {"DLHDon"}), 0);
    EXPECT_NE(log.text().find("[MISA-SIGN-XML] ⚠️ Ký bằng Token cục bộ lỗi ("),
              std::string::npos);
    EXPECT_EQ(log.text().find(kPin), std::string::npos);
}

// A token host whose token holds another certificate.
class OtherCertificateHost : public TokenAccess {
  public:
    explicit OtherCertificateHost(CertificateInfo c) : cert_(std::move(c)) {}
    Result<std::vector<TokenInfo>> ListTokens() override {
        return std::vector<TokenInfo>{TokenInfo{0, 5, "Other", "SoftHSM", "m", "S2", "/x.so"}};
    }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{cert_};
    }
    // Counts the call before failing, so a request that should not have arrived is noticed even
    // though it yields no signature.
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        ++signs;
        return fail("must not be asked");
    }
    // Passes through SignHash so that one counter covers both ways of signing.
    Result<Bytes> SignRawData(uint64_t s, const std::string& p, const Bytes& c,
                              const Bytes& d) override {
        return SignHash(s, p, c, d);
    }
    // Atomic because the host may call from another thread while the test reads it.
    std::atomic<int> signs{0};

  private:
    CertificateInfo cert_;
};

TEST_F(RemoteRetry, AHostWithoutTheChosenCertificateNeverGetsThePIN) {
    IdentityOptions o;
    o.subject = {{"CN", "Someone Else"}};
    o.serialHex = "77";
    auto other = makeIdentity(files.path(), "other", o);
    auto info = certificateInfoFromDer(stringToBytes(other.der));
    ASSERT_TRUE(info);
    // The chosen certificate was imported under "a1", the same id as here. A match by id alone
    // would pick this host, so the refusal has to rest on the certificate itself.
    info->ID = {0xa1};  // even the same CKA_ID
    auto fake = std::make_shared<OtherCertificateHost>(*info);
    connectHost(fake, other.der);
    prompt.reply(1, std::string("PIN:") + kPin);
    Json reply = run(xmlRequest("signxml", Json::array({{{"data", kInvoice}}})));
    EXPECT_EQ(reply["status"], false);
    EXPECT_EQ(reply["code"], "02");
    // With no suitable host the local failure is what gets reported.
    EXPECT_NE(reply["message"].get<std::string>().find("RSA sign failed"), std::string::npos)
        << reply["message"];
    // The PIN would travel in a signing request, so none having reached the hub is the stronger
    // proof; the counter below covers only what arrived at the host.
    EXPECT_FALSE(sawSignRequest());
    EXPECT_EQ(fake->signs, 0);
    EXPECT_EQ(alerts().size(), 1u);
}

}  // namespace
}  // namespace quilla::test
