// The e-invoice link flow of the real agent: a signing link handed to
// /api/sign-vi-url, the invoice downloaded from the tests' fake e-invoice
// service over HTTPS, signed on the SoftHSM token (or on a token host through
// the fake hub in online mode) and submitted; the submitted invoice checked
// with xmlsec1, the service's two calls checked header by header.
#include <gtest/gtest.h>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/fake_einvoice.hpp"
#include "support/fake_hub.hpp"
#include "support/signature_checks.hpp"
#include "support/silent_name_server.hpp"
#include "token/reader.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

// Sent by body() unless a test passes another, and searched for in the logs afterwards.
constexpr const char* kPin = "123456";
// Carries no Origin header, like a caller that is not a web page; kPage names the agent's own page
// as its origin.
const http::Headers kShell = {{"Content-Type", "application/json"}};
const http::Headers kPage = {{"Origin", "http://localhost:28765"},
                             {"Content-Type", "application/json"}};

// DLHDon's Id is an underscore and the invoice id used in the links, and the empty NBan under
// DSCKS is where the signature goes. Its line breaks and its UTF-8 letters have to survive, as the
// raw copy is compared byte for byte. The plain "a" after \xB3 is written \x61 because a hex
// escape would otherwise take it in as a further digit.
const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon>\n<DLHDon Id=\"_INV-9\"><TTChung>"
    "<PBan>2.0.1</PBan><THDon>H\xC3\xB3\x61 \xC4\x91\xC6\xA1n</THDon></TTChung><NDHDon><NBan>"
    "<Ten>C\xC3\xB4ng ty A</Ten></NBan></NDHDon></DLHDon>\n<DSCKS><NBan /><NMua /></DSCKS>\n"
    "</HDon>\n";

// Base64 in the alphabet for URLs, without padding: the bytes FB FF give "+/8=" and leave here as
// "-_8".
std::string base64Url(const std::string& text) {
    std::string b = base64Encode(text);
    while (b.ends_with('=')) {
        b.pop_back();
    }
    for (char& c : b) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return b;
}

// A token as the service issues it; its last part stands in for the signature.
const std::string kTokenSignature = "dG9rZW4tc2lnbmF0dXJlLXNlY3JldA";
// The result holds neither "/" nor ",", the characters that separate the parts of a link, so it
// can be put into one unescaped.
std::string token(const std::string& claims) {
    return base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(claims) + "." +
           kTokenSignature;
}

// An empty PIN is still sent as a field with an empty value, which is how a test asks without one.
std::string body(const std::string& url, const std::string& pin = kPin) {
    return writeJson(Json{{"url", url}, {"pin", pin}});
}

// Counts the signing operations in the agent's driver trace, which shows what reached the token
// whatever the replies claim. A trace that does not exist counts as 0.
int tokenSignatures(const std::string& home) {
    std::string trace = readFile(home + "/.quillasign/driver-timing.log");
    int n = 0;
    // The space at the end of the pattern keeps longer operation names out, and the step of one
    // past each match keeps it from being found again.
    for (size_t at = 0; (at = trace.find("operation=sign ", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

// The name is compared exactly, case included. A missing header gives a text that no test expects,
// so a failure explains itself.
std::string header(const FakeEInvoiceService::Call& call, const std::string& name) {
    for (const auto& [k, v] : call.headers) {
        if (k == name) {
            return v;
        }
    }
    return "(missing)";
}

// A test sets the fake service's replies, starts the agent, waits for its certificates and then
// posts a link. What the service recorded, what the token did and what the agent logged are
// checked apart from the reply.
class SignURL : public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> env = {}) {
        // Makes the agent accept the fake service's certificate; without it the HTTPS download
        // would fail before any case gets to its point.
        env["SSL_CERT_FILE"] = service.caFile();
        agent.start({.env = env});
    }
    // The signing identities are ready once the first refresh is stored.
    void waitForIdentities(size_t n = 1) {
        // Waits for exactly n certificates. A failed assertion leaves only this function, so the
        // test itself goes on.
        ASSERT_TRUE(eventually([&] {
            return agent.callJson("GET", "/api/file-certificates")["certificates"].size() == n;
        })) << agent.log();
    }
    std::string link(const std::string& tok, const std::string& invoice = "INV-9") {
        return "einvoicesignv2://" + service.domain() + "/" + tok + ",0101234567," + invoice;
    }
    // The submitted invoice, checked: the seller's signature in DSCKS/NBan verifies.
    Json submitted() {
        // Expects one download and one submission since the service started. A function that
        // returns a value cannot use ASSERT, so the early return is what keeps calls[1] within
        // bounds.
        auto calls = service.calls();
        EXPECT_EQ(calls.size(), 2u);
        if (calls.size() != 2) {
            return Json();
        }
        Json sent = parseJson(calls[1].body).value_or(Json());
        std::string xml = sent["signedXmls"][0];
        // The signature must be the first thing inside NBan, with the invoice id at the end of its
        // own Id.
        EXPECT_NE(xml.find("<DSCKS><NBan><Signature Id=\"SignatureId-NBan-INV-9\""),
                  std::string::npos)
            << xml;
        // There is no DTD to say which attribute is an ID, so xmlsec1 must be told that DLHDon's
        // Id is one; otherwise it could not resolve the signature's reference to the signed
        // element.
        auto verified = xmlsecVerify(xml, agent.identity.certPem, {"--id-attr:Id", "DLHDon"});
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        return sent;
    }

    // Declared before the agent and therefore destroyed after it, so the service outlives the
    // process that calls it.
    FakeEInvoiceService service;
    AgentProcess agent;
};

// A link naming a host whose name never resolves (the name server never
// answers) is answered at the service's 30 s limit with the download's
// error text; nothing is signed.
TEST_F(SignURL, ALinkWhoseHostNeverResolvesIsAnsweredAtTheLimit) {
    SilentNameServer dns;
    ASSERT_TRUE(dns.ready());
    start();
    waitForIdentities();
    std::string tok = token(R"({"fullname":"Trần Bán Hàng","taxCode":"0109999999"})");
    std::string url = "einvoicesignv2://einvoice.silent.test/" + tok + ",0101234567,INV-9";
    auto began = std::chrono::steady_clock::now();
    // Allows 30 s beyond the limit, more on slow machines, so that it is the agent that gives up
    // and not this call.
    auto r = http::fetch({.method = "POST",
                          .url = std::string(kAgentBase) + "/api/sign-vi-url",
                          .headers = kShell,
                          .body = body(url),
                          .timeout = 30s + testTime(30s)});
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << r.error().text();
    Json reply = parseJson(r->body).value_or(Json());
    EXPECT_EQ(reply["success"], false) << r->body;
    EXPECT_EQ(reply["error"],
              "Lỗi tải hóa đơn từ VietInvoice: gọi API VietinVoice thất bại: POST "
              "https://einvoice.silent.test/api/v1/invoice/download/"
              "multiple-invoices-seller-signing: time limit exceeded");
    // The lower bound, with 100 ms of tolerance, rules out a lookup that failed at once; the upper
    // one, 35 s with unscaled times, rules out a second wait.
    EXPECT_GE(took, 29900ms);
    EXPECT_LT(took, 30s + testTime(5s));
    // Proves that the silent server was really asked, so the time was spent on the name and not on
    // something else.
    EXPECT_GT(dns.queries(), 0);
    EXPECT_EQ(tokenSignatures(agent.home.path()), 0);
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(SignURL, SignsTheDownloadedInvoiceAndSubmitsIt) {
    // The invoice comes wrapped as {"data": ...} here, as bare XML in the next test and as a list
    // of {"xml": ...} in the online one; the agent has to take all three.
    service.setDownload({.body = writeJson(Json{{"data", kInvoice}})});
    service.setSubmit({.body = R"({"succeeded":true,"invoiceNo":"0000123"})"});
    start();
    waitForIdentities();
    std::string tok = token(R"({"fullname":"Trần Bán Hàng","taxCode":"0109999999"})");

    Json reply = agent.callJson("POST", "/api/sign-vi-url", kShell, body(link(tok)));
    // The name in the message is the token's fullname claim, and the invoice id is the last part
    // of the link.
    EXPECT_EQ(
        writeJsonCompact(reply),
        R"({"success":true,"message":"Đã ký số và phát hành Hóa đơn INV-9 cho Trần Bán Hàng"})");
    // Has to come before the second request below, because it expects two calls in all.
    Json sent = submitted();
    EXPECT_EQ(writeJsonCompact(sent["signInvoice"]), "null");
    EXPECT_EQ(sent["signedBy"], "INV-9");
    EXPECT_EQ(sent["taxCode"], "Trần Bán Hàng");

    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].target, FakeEInvoiceService::kDownloadTarget);
    EXPECT_EQ(calls[0].body, R"({"invoiceClassify":"HD","invoiceIds":["INV-9"]})");
    EXPECT_EQ(calls[1].target, FakeEInvoiceService::kSubmitTarget);
    // Both calls carry the whole token twice, as the bearer and as api_key.
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, "POST");
        EXPECT_EQ(header(call, "Authorization"), "Bearer " + tok);
        EXPECT_EQ(header(call, "api_key"), tok);
        EXPECT_EQ(header(call, "X-Domain"), service.domain());
        EXPECT_EQ(header(call, "User-Agent"), "RestSharp/105.2.3.0");
    }
    // One signature on the token for one invoice: signing twice would give the same reply and go
    // unnoticed without this.
    EXPECT_EQ(tokenSignatures(agent.home.path()), 1);

    // The diagnostic copies follow the reply (their last line is printed
    // when all are written): the invoice as downloaded and as submitted.
    ASSERT_TRUE(eventually([&] {
        return agent.output().find("[DEBUG] Final signed XML size: ") != std::string::npos;
    })) << agent.output();
    EXPECT_NE(agent.output().find("[C14N] DLHDon digest: "), std::string::npos);
    EXPECT_EQ(readFile(agent.home.file("debug_sign/01_input_raw.xml")), kInvoice);
    // The copy must be the very text that was submitted, not a later serialization of it.
    EXPECT_EQ(readFile(agent.home.file("debug_sign/05_final_signed.xml")),
              sent["signedXmls"][0].get<std::string>());

    std::string log = agent.log();
    // The link is logged only as far as the host. Everything after the slash, where the token
    // stands, is left out.
    EXPECT_NE(log.find("[API-SIGN] Received signing request for URL: einvoicesignv2://" +
                       service.domain() + "/ (mode: local)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[API-SIGN] 🔌 Signing LOCAL via USB Token"), std::string::npos);
    EXPECT_NE(log.find("[API-SIGN] ✅ KÝ HÓA ĐƠN LOCAL THÀNH CÔNG: map[invoiceNo:0000123 "
                       "succeeded:true]"),
              std::string::npos)
        << log;
    std::string output = agent.output();
    EXPECT_NE(output.find("Header: Authorization = [left out]"), std::string::npos) << output;
    // The token is searched for whole and by its last part, so that neither a full nor a partial
    // copy gets by, in the log or on the output.
    for (const std::string& secret : {std::string(kPin), kTokenSignature, tok}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;
    }

    // From the agent's own page too; a token without claims names the default signer.
    Json second = agent.callJson("POST", "/api/sign-vi-url", kPage, body(link("a.b.c")));
    EXPECT_EQ(second["message"], "Đã ký số và phát hành Hóa đơn INV-9 cho CÔNG TY TNHH QUILLA")
        << second.dump();
    EXPECT_NE(agent.output().find("Warning: Could not parse JWT claims: "), std::string::npos);
}

TEST_F(SignURL, BadInputGetsItsErrorWithoutTokenWork) {
    service.setDownload({.body = kInvoice});
    start();
    waitForIdentities();
    std::string tok = token(R"({"fullname":"A"})");

    auto get = agent.call("GET", "/api/sign-vi-url", kPage);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Method not allowed\n");
    EXPECT_EQ(http::findHeader(get.headers, "Access-Control-Allow-Origin"), "*");
    // OPTIONS is refused like GET, so a browser's preflight for a JSON request from another site
    // does not succeed.
    EXPECT_EQ(agent.call("OPTIONS", "/api/sign-vi-url", kPage).status, 405);
    // Link, token and PIN are all in order here; the Origin alone earns the 403, and that before
    // anything is downloaded.
    auto foreign = agent.call("POST", "/api/sign-vi-url",
                              {{"Origin", "https://einvoice.example"}, kShell[0]}, body(link(tok)));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_TRUE(service.calls().empty());

    struct Case {
        std::string body;
        std::string error;  // exact, or a prefix when it ends with ": "
        // A sound invoice by default, so a case that fails earlier does not owe its error to the
        // download.
        FakeEInvoiceService::Reply download = {.body = kInvoice};
    };
    const std::string domainError =
        "Lỗi phân tích URL: invalid protocol URL format: the domain must be a host name or an IP "
        "address with an optional port";
    // The cases go through the flow in order: JSON, missing fields, the link, the download, and
    // the invoice's structure. The redirect is reported and not followed, and its empty body makes
    // the text end in ": ". The flood is 100 MiB, which the agent must not take in. The last two
    // carry the hint about the PIN although the invoice is at fault, because all signing errors
    // share that opening.
    const std::vector<Case> cases = {
        {"{\"url\":", "Invalid JSON: "},
        {body(link(tok), ""), "Thiếu URL hoặc mã PIN"},
        {body("", kPin), "Thiếu URL hoặc mã PIN"},
        {body("einvoicesignv2://" + service.domain() + "/" + tok + ",0101234567"),
         "Lỗi phân tích URL: invalid protocol URL format: expected JWT,taxCode,invoiceId but got "
         "2 parts"},
        {body("einvoicesignv2://user@" + service.domain() + "/" + tok + ",1,INV-9"), domainError},
        {body("einvoicesignv2://" + service.domain() + "?x=/" + tok + ",1,INV-9"), domainError},
        {body(link(tok)),
         "Lỗi tải hóa đơn từ VietInvoice: API trả về lỗi 500: down",
         {.status = 500, .body = "down"}},
        {body(link(tok)),
         "Lỗi tải hóa đơn từ VietInvoice: API trả về lỗi 302: ",
         {.status = 302, .location = "https://" + service.domain() + "/collect"}},
        {body(link(tok)),
         "Lỗi tải hóa đơn từ VietInvoice: gọi API VietinVoice thất bại: ",
         {.flood = 100u << 20}},
        {body(link(tok)),
         "Lỗi ký số XML (Kiểm tra lại mã PIN): target node '/HDon/DSCKS/NBan' not found for "
         "signature insertion",
         {.body = "<HDon><DLHDon Id=\"_INV-9\"/></HDon>"}},
        {body(link(tok)),
         "Lỗi ký số XML (Kiểm tra lại mã PIN): element with Id='_INV-9' not found "
         "in XML",
         {.body = "<HDon><DLHDon Id=\"_INV-8\"/><DSCKS><NBan/></DSCKS></HDon>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        service.setDownload(c.download);
        Json reply = agent.callJson("POST", "/api/sign-vi-url", kShell, c.body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["message"], "");
        std::string error = reply.value("error", "");
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // No case may get as far as a submission, and none may follow the redirect to /collect on the
    // same host.
    for (const auto& call : service.calls()) {
        EXPECT_EQ(call.target, FakeEInvoiceService::kDownloadTarget);
    }
    // Holds for the two signing cases as well: the place for the signature and the signed element
    // are looked up before the token is used.
    EXPECT_EQ(tokenSignatures(agent.home.path()), 0);

    // A wrong PIN is the token's answer; a refused submission comes after the signing.
    service.setDownload({.body = kInvoice});
    Json wrong = agent.callJson("POST", "/api/sign-vi-url", kShell, body(link(tok), "000000"));
    // Only the opening is compared, since the token's own reason follows it.
    EXPECT_TRUE(wrong.value("error", "")
                    .starts_with("Lỗi ký số XML (Kiểm tra lại mã PIN): RSA "
                                 "sign failed: "))
        << wrong.dump();
    service.setSubmit({.status = 500, .body = "{\"error\":\"closed\"}"});
    // The service's status and body are passed on in the error, so the user sees why the invoice
    // was not taken.
    Json refused = agent.callJson("POST", "/api/sign-vi-url", kShell, body(link(tok)));
    EXPECT_EQ(refused["error"],
              "Lỗi gửi hóa đơn lên máy chủ: API trả về lỗi 500: {\"error\":\"closed\"}");
    // The signed invoice the service did not take is kept among the diagnostic copies.
    ASSERT_TRUE(eventually([&] {
        // The requests before this one failed without a signed invoice, so the line can only come
        // from the refused submission.
        return agent.output().find("[DEBUG] Final signed XML size: ") != std::string::npos;
    })) << agent.output();
    // Verified just like a submitted invoice, so the copy that remains is complete and its
    // signature holds.
    auto kept = xmlsecVerify(readFile(agent.home.file("debug_sign/05_final_signed.xml")),
                             agent.identity.certPem, {"--id-attr:Id", "DLHDon"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    std::string logs = agent.log() + agent.output();
    EXPECT_EQ(logs.find(kTokenSignature), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kPin), std::string::npos) << logs;
    // A PIN the token rejected must stay out of the logs too, as it may be a near miss of the
    // right one.
    EXPECT_EQ(logs.find("000000"), std::string::npos) << logs;
}

TEST_F(SignURL, OnlineSignsOnTheTokenHost) {
    FakeHub hub;
    SoftHsmToken hostToken("Host Token");
    // The host's token gets the agent's own identity, so submitted() can verify against the same
    // certificate as in local mode.
    hostToken.importIdentity(agent.identity, "01", "Host Token");
    hostToken.activate();
    auto router = newTokenReaderFromPaths({kSoftHsmModule}, stretchedTokenTimings());
    ASSERT_TRUE(router) << router.error().text();
    HostTimings timings;
    timings.heartbeat = 60s;
    const std::string hubToken = "hub-access-Yy72";
    auto host = std::make_shared<TokenHostMode>(hub.baseURL(), "x", "test host", hubToken, *router,
                                                timings);
    ASSERT_TRUE(host->Start());
    // Start() returning is not enough: the link must not be posted before the hub has the host, or
    // there would be nobody to sign.
    ASSERT_TRUE(hub.waitUntil([&] { return host->IsConnected(); }));
    writeFile(agent.home.file(".quillasign_mode"), "online");
    // Two lines, the host's id and then the access token, the same one the host itself connects
    // with. Both files are in place before the agent starts.
    writeFile(agent.home.file(".quillasign_remote"), host->HostID() + "\n" + hubToken);

    service.setDownload({.body = writeJson(Json::array({Json{{"xml", kInvoice}}}))});
    // Not JSON, so the log further down shows the reply as raw:OK with success:true, where a JSON
    // reply shows its own fields.
    service.setSubmit({.body = "OK"});
    start({{"QUILLA_HUB_URL", hub.baseURL()}});
    // The agent has its own certificate ready and could have signed locally, which gives the count
    // of zero signatures at the end its meaning.
    waitForIdentities();
    Json reply = agent.callJson("POST", "/api/sign-vi-url", kShell,
                                body(link(token(R"({"fullname":"Lê Từ Xa"})"))));
    EXPECT_EQ(reply["message"], "Đã ký số TỪ XA và phát hành Hóa đơn INV-9 cho Lê Từ Xa")
        << reply.dump();
    submitted();
    std::string log = agent.log();
    EXPECT_NE(log.find("(mode: online)"), std::string::npos) << log;
    EXPECT_NE(log.find("[API-SIGN] 🌐 Signing ONLINE via remote host"), std::string::npos);
    EXPECT_NE(log.find("[API-SIGN] ✅ KÝ HÓA ĐƠN ONLINE THÀNH CÔNG: map[raw:OK success:true]"),
              std::string::npos)
        << log;
    EXPECT_EQ(tokenSignatures(agent.home.path()), 0);  // the host signed, not this agent
    // Stopped while the hub and the token reader, both locals of this test, still exist.
    host->Stop();
}

}  // namespace
}  // namespace quilla::test
