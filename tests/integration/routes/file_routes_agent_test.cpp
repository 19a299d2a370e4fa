// The file-signing routes of the real agent on a SoftHSM token, called as the
// web page calls them (its own Origin) and as the application shell does (no
// Origin); every output checked with pdfsig, qpdf, xmlsec1 or openssl. In
// online mode the agent signs on a token host of this test (the real token
// router behind the fake hub).
#include <gtest/gtest.h>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/pdf_samples.hpp"
#include "support/signature_checks.hpp"
#include "token/reader.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPin = "123456";
const http::Headers kPage = {{"Origin", "http://127.0.0.1:28765"},
                             {"Content-Type", "application/json"}};
const http::Headers kShell = {{"Content-Type", "application/json"}};

const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon><DLHDon Id=\"_HD-42\"><TTChung>"
    "<PBan>2.0.1</PBan></TTChung></DLHDon><DLQRCode/><DSCKS><NBan /><NMua /></DSCKS></HDon>\n";

std::string requestBody(const std::string& name, const std::string& data,
                        const std::string& pin = kPin, const std::string& certificate = "") {
    Json body = {{"fileName", name}, {"fileData", base64Encode(data)}, {"pin", pin}};
    if (!certificate.empty()) {
        body["certificateSHA256"] = certificate;
    }
    return writeJson(body);
}

Json rows(AgentProcess& agent) {
    return agent.callJson("GET", "/api/file-certificates")["certificates"];
}

// The identities are ready once the first refresh is stored.
Json waitForRows(AgentProcess& agent, size_t count) {
    Json r;
    EXPECT_TRUE(eventually([&] {
        r = rows(agent);
        return r.size() == count;
    })) << r.dump()
        << agent.log();
    return r;
}

std::string signedBytes(const Json& reply) {
    auto b = base64Decode(reply.value("signedData", ""));
    EXPECT_TRUE(b) << reply.dump().substr(0, 300);
    return b ? bytesToString(*b) : std::string();
}

int tokenSignatures(const AgentProcess& agent) {
    std::string trace = readFile(agent.home.file(".quillasign/driver-timing.log"));
    int n = 0;
    for (size_t at = 0; (at = trace.find("operation=sign ", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

TEST(FileRoutes, EachKindSignedAsThePageAndTheShellSendIt) {
    AgentProcess agent;
    agent.start();
    Json list = waitForRows(agent, 1);
    EXPECT_EQ(list[0]["tokenLabel"], "Quilla Test");
    EXPECT_TRUE(list[0]["id"].get<std::string>().starts_with("selection:"));

    for (const auto* headers : {&kPage, &kShell}) {
        SCOPED_TRACE(headers == &kPage ? "page" : "shell");
        auto pdf = agent.call("POST", "/api/sign-file", *headers,
                              requestBody("Report.PDF", makeSamplePdf({.pages = 2})));
        EXPECT_EQ(pdf.status, 200);
        EXPECT_EQ(http::findHeader(pdf.headers, "Access-Control-Allow-Origin"), "*");
        Json reply = parseJson(pdf.body).value_or(Json());
        ASSERT_EQ(reply["success"], true) << pdf.body;
        EXPECT_EQ(reply["fileName"], "Report_signed.pdf");
        EXPECT_EQ(
            reply["message"],
            "Đã ký số thành công tệp Report.PDF bằng chứng thư Nguy\xE1\xBB\x85n V\xC4\x83n A");
        PdfCheck check = checkSignedPdf(signedBytes(reply));
        EXPECT_EQ(check.validSignatures, 1) << check.report;
        EXPECT_TRUE(check.wholeDocument) << check.report;
        EXPECT_TRUE(check.qpdfClean) << check.report;

        reply = agent.callJson("POST", "/api/sign-file", *headers,
                               requestBody("invoice.xml", kInvoice, kPin, list[0]["id"]));
        ASSERT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["fileName"], "invoice_signed.xml");
        auto invoice =
            xmlsecVerify(signedBytes(reply), agent.identity.certPem, {"--id-attr:Id", "DLHDon"});
        EXPECT_EQ(invoice.exitCode, 0) << invoice.err;

        reply =
            agent.callJson("POST", "/api/sign-file", *headers,
                           requestBody("note.xml", "<note lang=\"vi\"><to>An</to><!-- x --></note>",
                                       kPin, sha256Hex(agent.identity.der)));
        ASSERT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["fileName"], "note_signed.xml");
        auto note = xmlsecVerify(signedBytes(reply), agent.identity.certPem);
        EXPECT_EQ(note.exitCode, 0) << note.err;

        std::string text = "Hợp đồng số 7\n";
        reply = agent.callJson("POST", "/api/sign-file", *headers, requestBody("hd.txt", text));
        ASSERT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["fileName"], "hd_signed.txt");
        std::string out = signedBytes(reply);
        ASSERT_TRUE(out.starts_with(text + "\n% === QUILLA SIGN DIGITAL SIGNATURE ===\n"));
        size_t sig = out.rfind("% Signature: ");
        ASSERT_NE(sig, std::string::npos);
        auto signature = base64Decode(out.substr(sig + 13, out.size() - sig - 14));
        ASSERT_TRUE(signature);
        auto verified =
            opensslVerifySha256(out.substr(0, text.size()), *signature, agent.identity.certPem);
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
    }
    EXPECT_EQ(tokenSignatures(agent), 8);
    std::string logs = agent.log() + agent.output();
    EXPECT_EQ(logs.find(kPin), std::string::npos) << logs;
}

TEST(FileRoutes, BadRequestsAreRefusedWithoutTokenWork) {
    AgentProcess agent;
    agent.start();
    waitForRows(agent, 1);

    auto get = agent.call("GET", "/api/sign-file", kPage);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Method not allowed\n");
    EXPECT_EQ(agent.call("OPTIONS", "/api/sign-file", kPage).status, 405);

    std::string body = requestBody("a.txt", "x");
    auto foreign = agent.call("POST", "/api/sign-file",
                              {{"Origin", "https://portal.example"}, kShell[0]}, body);
    EXPECT_EQ(foreign.status, 403);
    auto rebound =
        agent.call("POST", "/api/sign-file", {{"Host", "evil.example:28765"}, kShell[0]}, body);
    EXPECT_EQ(rebound.status, 403);

    struct Case {
        std::string body;
        std::string error;  // exact, or a prefix when it ends with ": "
    };
    const std::vector<Case> cases = {
        {requestBody("a.txt", "x", ""), "Vui lòng cung cấp tệp và mã PIN Token"},
        {R"({"fileName":"a.txt","fileData":"eA","pin":"123456"})", "Lỗi giải mã tệp base64: "},
        {R"({"fileName":"a.txt","fileData":"e$==","pin":"123456"})", "Lỗi giải mã tệp base64: "},
        {requestBody("a.txt", "x", kPin, "selection:unknown"), "Vui lòng chọn lại chứng thư số"},
        {requestBody("big.txt", std::string(20971521, 'z')), "Tệp quá lớn: tối đa 20 MB"},
        {requestBody("fake.pdf", "%PDF-1.7 but nothing else"), "Lỗi ký PDF: PDF: "},
        {requestBody(
             "bomb.xml",
             "<!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><b>&b;</b>"),
         "Không ký được cấu trúc XML này: a document type declaration (DOCTYPE) is not accepted"},
        {"{\"fileName\":", "Lỗi định dạng JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Json reply = agent.callJson("POST", "/api/sign-file", kPage, c.body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["fileName"], "");
        EXPECT_FALSE(reply.contains("signedData"));
        std::string error = reply.value("error", "");
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // An upper-case hash of the certificate names nothing.
    std::string upper = sha256Hex(agent.identity.der);
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(agent.callJson("POST", "/api/sign-file", kPage,
                             requestBody("a.txt", "x", kPin, upper))["error"],
              "Vui lòng chọn lại chứng thư số");
    EXPECT_EQ(tokenSignatures(agent), 0);

    // A body beyond the route's limit is cut off before it is read.
    auto huge = http::fetch({.method = "POST",
                             .url = std::string(kAgentBase) + "/api/sign-file",
                             .headers = kShell,
                             .body = std::string((40u << 20) + 1, ' '),
                             .timeout = testTime(60s)});
    ASSERT_TRUE(huge) << huge.error().text();
    EXPECT_EQ(huge->status, 413);
    EXPECT_EQ(huge->body, "Tệp quá lớn: tối đa 20 MB\n");
    EXPECT_TRUE(agent.process().running());
}

// The token host of the online tests: the real token router over this test's
// SoftHSM tokens, reached by the agent through the fake hub.
class OnlineHost {
  public:
    OnlineHost(FakeHub& hub, SoftHsmToken& tokens) {
        tokens.activate();
        auto router = newTokenReaderFromPaths({kSoftHsmModule}, stretchedTokenTimings());
        EXPECT_TRUE(router) << router.error().text();
        HostTimings t;
        t.heartbeat = 60s;
        host_ =
            std::make_shared<TokenHostMode>(hub.baseURL(), "x", "test host", kHubToken, *router, t);
        EXPECT_TRUE(host_->Start());
        EXPECT_TRUE(hub.waitUntil([&] { return host_->IsConnected(); }));
    }
    ~OnlineHost() { host_->Stop(); }

    // The agent's HOME as a restart in online mode with this host finds it.
    void configure(AgentProcess& agent) const {
        writeFile(agent.home.file(".quillasign_mode"), "online");
        writeFile(agent.home.file(".quillasign_remote"), host_->HostID() + "\n" + kHubToken);
    }

    static constexpr const char* kHubToken = "hub-access-Zq81";

  private:
    std::shared_ptr<TokenHostMode> host_;
};

TEST(FileRoutes, OnlineTwoTokensWithOneCertificate) {
    AgentProcess agent;
    FakeHub hub;
    // Token "Host A" holds the key and the certificate, "Host B" only the
    // same certificate: a signature made there cannot verify.
    SoftHsmToken hostTokens("Host A");
    hostTokens.addToken("Host B");
    hostTokens.importIdentity(agent.identity, "01", "Host A");
    hostTokens.importCertificate(agent.identity.certDer, "01", "Host B");
    OnlineHost host(hub, hostTokens);
    host.configure(agent);
    agent.start({.env = {{"QUILLA_HUB_URL", hub.baseURL()}}});

    Json list = waitForRows(agent, 2);
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, std::string> idOf;
    for (const auto& row : list) {
        idOf[row["tokenLabel"]] = row["id"];
    }
    ASSERT_EQ(idOf.size(), 2u) << list.dump();

    std::string hash = sha256Hex(agent.identity.der);
    Json reply =
        agent.callJson("POST", "/api/sign-file", kPage, requestBody("a.txt", "x", kPin, hash));
    EXPECT_EQ(reply["error"], "Chứng thư có trên nhiều token; chỉ kết nối token cần ký");
    reply = agent.callJson("POST", "/api/sign-file", kPage, requestBody("a.txt", "x", kPin, ""));
    EXPECT_EQ(reply["error"], "Vui lòng chọn lại chứng thư số");

    reply = agent.callJson("POST", "/api/sign-file", kPage,
                           requestBody("b.txt", "x", kPin, idOf["Host B"]));
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(reply.value("error", "").starts_with("Lỗi ký số tệp từ Token (Kiểm tra mã PIN): "))
        << reply.dump();

    reply = agent.callJson("POST", "/api/sign-file", kPage,
                           requestBody("Report.pdf", makeSamplePdf(), kPin, idOf["Host A"]));
    ASSERT_EQ(reply["success"], true) << reply.dump();
    PdfCheck check = checkSignedPdf(signedBytes(reply));
    EXPECT_EQ(check.validSignatures, 1) << check.report;
    EXPECT_TRUE(check.wholeDocument) << check.report;

    std::string logs = agent.log() + agent.output();
    EXPECT_EQ(logs.find(kPin), std::string::npos) << logs;
    EXPECT_EQ(logs.find(OnlineHost::kHubToken), std::string::npos) << logs;
}

}  // namespace
}  // namespace quilla::test
