// The MISA ports of the real agent, each case in a network namespace of its
// own with its own HOME, a SoftHSM token and a stand-in prompt beside a copy
// of the agent: TLS and plain on one port (curl with the local root, openssl
// s_client), WebSocket over ws:// and wss://, the HTTP routes, the limits, and
// invoices and hashes signed through the ports, checked by xmlsec1 and openssl.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/env.hpp"
#include "support/raw_http.hpp"
#include "support/websocket.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

// start() waits for 12690 alone, after which the cases connect to the other ports without waiting
// again.
constexpr uint16_t kPorts[] = {11984, 11985, 12680, 12681, 12683, 11994, 11995, 12690};

// Two elements are named NBan: the first describes the seller inside the signed DLHDon, the empty
// one under DSCKS is where the signature goes. The Id on DLHDon is what the signature's reference
// points at.
const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HDon><DLHDon Id=\"K25TAA-9\"><TTChung><SHDon>9</SHDon></TTChung><NDHDon><NBan><Ten>Công "
    "ty Mẫu</Ten></NBan></NDHDon></DLHDon><DSCKS><NBan /><NMua /></DSCKS></HDon>\n";

class MisaPorts : public ::testing::Test {
  protected:
    // An ASSERT here leaves only this helper, not the calling case, so a failed start shows up
    // again in the first request. Cases that need to prepare the home folder or the network first,
    // or that run without TLS files, call agent.start() themselves.
    void start(AgentOptions options = {.standIns = true}) {
        agent.start(options);
        root = agent.home.file(".quillasign/root_ca.crt");
        ASSERT_TRUE(eventually([&] { return connectLoopback(12690, v6) ? true : false; }))
            << agent.log();
    }
    // curl with the agent's local root; returns (status, body).
    std::pair<int, std::string> curl(const std::vector<std::string>& args) {
        // The body goes to standard output and curl adds a newline and the status code after it,
        // so one string carries both. The caller's arguments follow, with the URL among them.
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--cacert",
                                      root,   "-o",  "-",          "-w", "\n%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The search runs from the end because the body may hold newlines of its own: "{...}\n"
        // followed by "\n200" splits into status 200 and a body that keeps its final newline. The
        // exact body comparisons depend on that.
        size_t nl = r.out.rfind('\n');
        if (nl == std::string::npos) {
            return {0, r.out};
        }
        return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
    }
    // Returns null after a failed handshake, besides failing the case, so a caller has to assert
    // the pointer before using it.
    std::shared_ptr<WsConnection> dial(const std::string& url) {
        EnvGuard env;
        env.set("SSL_CERT_FILE", root);  // wss:// is checked against the local root
        WsDialOptions o;
        o.handshakeTimeout = testTime(20s);
        // Twice the 32 MiB the agent accepts, so this client's own limit is not the one that a
        // case about message size runs into.
        o.readLimit = 64 << 20;
        auto ws = WsConnection::dial(url, o);
        EXPECT_TRUE(ws) << url << ": " << (ws ? "" : ws.error().text()) << agent.log();
        return ws ? *ws : nullptr;
    }
    // Sends one message and takes the next one received as its answer, so messages must not be
    // left unread between calls. If a step fails, the case is marked as failed and a null Json
    // comes back, on which the caller's comparisons report a mismatch.
    Json exchange(WsConnection& ws, const std::string& text) {
        EXPECT_TRUE(ws.write(text, testDeadline(30s)));
        // The reply gets more time than the write, because a signing request goes through the
        // prompt and the token before it is answered.
        auto reply = ws.read(testDeadline(120s));
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
        auto j = reply ? parseJson(*reply) : Result<Json>(fail("no reply"));
        EXPECT_TRUE(j) << (reply ? *reply : "");
        return j ? *j : Json();
    }

    AgentProcess agent;
    std::string root;
    bool v6 = false;
};

// Compared as whole text through writeJson, so a changed field, spacing or line ending in the
// status page fails the cases that use it.
const Json kStatus = {{"Version", "11.2.4.6"},
                      {"code", "00"},
                      {"data", "MISA KYSO Emulation Service is Running on macOS"},
                      {"status", true}};

TEST_F(MisaPorts, TlsAndPlainOnEveryPortAndBothAddresses) {
    start();
    for (uint16_t port : kPorts) {
        SCOPED_TRACE(port);
        // An IPv6 address needs its brackets in a URL, which is why they are part of the host
        // text. With eight ports and two addresses the loops make 16 requests.
        for (std::string host : {"127.0.0.1", "[::1]"}) {
            auto [status, body] = curl({"http://" + host + ":" + std::to_string(port) + "/"});
            EXPECT_EQ(status, 200);
            EXPECT_EQ(body, writeJson(kStatus));
        }
    }
    // TLS on the same ports, checked against the local root: by name and by address.
    for (std::string url : {"https://localhost:11984/", "https://127.0.0.1:12681/",
                            "https://[::1]:12690/api/CheckConnect"}) {
        SCOPED_TRACE(url);
        auto [status, body] = curl({url});
        EXPECT_EQ(status, 200);
        // Only the code is compared, since the list mixes the status page with /api/CheckConnect
        // and the two have different "data" texts.
        EXPECT_NE(body.find("\"code\":\"00\""), std::string::npos) << body;
    }
    auto r = runCommand({"openssl", "s_client", "-connect", "localhost:11984", "-servername",
                         "localhost", "-verify_hostname", "localhost", "-CAfile", root, "-brief"},
                        "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The exit code alone would not do: s_client by default carries on after a failed certificate
    // check. With -brief the summary goes to standard error, so the verdict is looked up there.
    EXPECT_NE(r.err.find("Verification: OK"), std::string::npos) << r.err;
    // TLS 1.1 is refused by the server (the client is allowed to offer it).
    r = runCommand({"openssl", "s_client", "-connect", "127.0.0.1:11985", "-tls1_1", "-cipher",
                    "DEFAULT:@SECLEVEL=0", "-brief"},
                   "");
    // The lowered security level matters: at a stricter one the client itself could give up on TLS
    // 1.1, and this line would pass without the server having been asked.
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    // Still served after that.
    EXPECT_EQ(curl({"https://localhost:11985/"}).first, 200);
}

TEST_F(MisaPorts, HttpRoutes) {
    start();
    const std::string base = "http://127.0.0.1:11984";
    // Preflight: 204, no body, the route's headers.
    auto head = runCommand({"curl", "-sS", "-i", "-X", "OPTIONS", base + "/api/SignMulti"});
    EXPECT_EQ(statusOf(head.out), 204) << head.out;
    EXPECT_NE(head.out.find("Access-Control-Allow-Methods: POST, OPTIONS"), std::string::npos);
    // The header block ends with an empty line, so output that ends right there has no body after
    // it.
    EXPECT_TRUE(head.out.ends_with("\r\n\r\n")) << head.out;
    head = runCommand({"curl", "-sS", "-i", "-X", "OPTIONS", base + "/api/CheckConnect"});
    EXPECT_EQ(statusOf(head.out), 204);
    EXPECT_NE(head.out.find("Access-Control-Allow-Methods: GET, POST, OPTIONS"), std::string::npos);
    EXPECT_NE(head.out.find("Access-Control-Allow-Headers: Content-Type"), std::string::npos);

    auto [status, body] = curl({base + "/api/CheckConnect"});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body,
              "{\"Version\":\"11.2.4.6\",\"code\":\"00\",\"data\":\"Connected to QuillaSign MISA "
              "Emulation\",\"status\":true}\n");
    for (std::string path : {"/plugin/", "/anything/else", "/api/CheckConnect/"}) {
        // A trailing slash makes a different path: "/api/CheckConnect/" gets the general status
        // page, not the answer of the route without the slash. The method makes no difference to
        // this page, as POST gets what GET got above.
        EXPECT_EQ(curl({"-X", "POST", base + path}).second, writeJson(kStatus)) << path;
    }
    // "/plugin" and "/ws" take WebSocket connections only.
    for (std::string path : {"/plugin", "/ws"}) {
        // These are ordinary GET requests without the upgrade headers, so the WebSocket handshake
        // is what fails.
        EXPECT_EQ(curl({base + path}).first, 400);
    }
    // The log is polled because the agent is another process and its line may arrive after the
    // HTTP answer.
    EXPECT_TRUE(eventually(
        [&] { return agent.log().find("[MISA-WS] Upgrade error") != std::string::npos; }));

    // A command over HTTP; broken JSON, an empty body and a non-object: "99".
    std::tie(status, body) =
        curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
              R"({"action":"getRawVersion","sessionId":"s","jsCallBackFn":"f"})",
              base + "/api/SignMulti"});
    EXPECT_EQ(status, 200);
    auto reply = parseJson(body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ((*reply)["data"], "11.2.4.6");
    EXPECT_EQ((*reply)["sessionId"], "s");
    // The four inputs are a request without a body, a cut-off object, an array sent with PUT, and
    // an array nested 100 deep. The last one is well-formed JSON and is still answered like the
    // others.
    for (std::vector<std::string> args :
         {std::vector<std::string>{base + "/api/SignMulti"},
          {"-X", "POST", "-d", "{\"action\":", base + "/api/SignMulti"},
          {"-X", "PUT", "-d", "[1,2]", base + "/api/SignMulti"},
          {"-X", "POST", "-d", std::string(100, '[') + std::string(100, ']'),
           base + "/api/SignMulti"}}) {
        std::tie(status, body) = curl(args);
        // The failure is told in the JSON body alone; the HTTP status stays 200.
        EXPECT_EQ(status, 200);
        auto r = parseJson(body);
        ASSERT_TRUE(r) << body;
        EXPECT_EQ((*r)["code"], "99");
        EXPECT_EQ((*r)["status"], false);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the parser's own wording open.
        EXPECT_EQ((*r)["message"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
        EXPECT_EQ(r->size(), 3u);
    }
    // A body over 32 MiB is refused before it is read.
    writeFile(agent.home.file("big.json"), std::string((32u << 20) + 1, ' '));
    // The file holds 33,554,433 bytes, one more than 32 MiB. The curl helper also expects exit
    // code 0, so the refusal has to reach curl as a regular HTTP answer.
    std::tie(status, body) = curl({"-X", "POST", "--data-binary", "@" + agent.home.file("big.json"),
                                   base + "/api/SignMulti"});
    EXPECT_EQ(status, 413);
    EXPECT_EQ(curl({base + "/"}).first, 200);
}

TEST_F(MisaPorts, WebSocketOverPlainAndTls) {
    start();
    for (std::string url : {"ws://127.0.0.1:11984/plugin", "wss://localhost:11995/ws",
                            "ws://[::1]:12680/", "wss://localhost:12683/"}) {
        SCOPED_TRACE(url);
        auto ws = dial(url);
        ASSERT_TRUE(ws);
        // The request spells the key "SessionId" and the reply is expected to carry it as
        // "sessionId".
        Json r = exchange(*ws, R"({"action":"GetVersion","SessionId":"S1","jsObject":"o"})");
        EXPECT_EQ(r["status"], true);
        EXPECT_EQ(r["sessionId"], "S1");
        // "data" is a string that itself holds JSON text, so it is compared with its quotes
        // escaped and its keys in this order.
        EXPECT_EQ(r["data"],
                  "{\"OS\":\"macOS Darwin (QuillaSign)\",\"ProductName\":\"MISA.KYSO\","
                  "\"Version\":\"11.2.4.6\"}");
        // Broken JSON and non-objects get "99"; the connection goes on.
        for (const char* bad : {"{\"action\":", "[1]", "null", "42"}) {
            Json e = exchange(*ws, bad);
            EXPECT_EQ(e["code"], "99") << bad;
            EXPECT_EQ(e["status"], false);
        }
        // Sent on the connection that has just had four bad messages, which shows that it still
        // works and that the unknown action is named in the message.
        r = exchange(*ws, R"({"action":"nope"})");
        EXPECT_EQ(r["message"], "Lệnh MISA chưa hỗ trợ: nope");
    }
    // No read deadline: a message long after the last reply is still answered.
    auto ws = dial("ws://127.0.0.1:11984/ws");
    ASSERT_TRUE(ws);
    // Longer than the 3 s after which a client that sends nothing at all is dropped, so that limit
    // must not apply to an open WebSocket.
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(exchange(*ws, "{")["code"], "99");
}

TEST_F(MisaPorts, AMessageOver32MiBEndsOnlyItsConnection) {
    start();
    auto big = dial("ws://127.0.0.1:11984/plugin");
    auto other = dial("ws://127.0.0.1:11984/plugin");
    // Both connections exist before the large message goes out, so the exchange on the second one
    // at the end shows that it outlived the first.
    ASSERT_TRUE(big && other);
    std::string message =
        "{\"action\":\"getversion\",\"pad\":\"" + std::string(33u << 20, 'x') + "\"}";
    (void)big->write(message, testDeadline(60s));
    // The padding alone is 34,603,008 bytes. The result of the write is ignored because the agent
    // may hang up while the client is still sending; the failed read is the proof either way.
    auto r = big->read(testDeadline(60s));
    EXPECT_FALSE(r);
    EXPECT_TRUE(eventually(
        [&] { return agent.log().find("[MISA-WS] Connection closed: ") != std::string::npos; }));
    EXPECT_EQ(exchange(*other, R"({"action":"getrawversion"})")["data"], "11.2.4.6");
}

TEST_F(MisaPorts, ASilentClientHoldsUpNoOne) {
    start();
    UniqueFd silent = connectLoopback(11984);
    ASSERT_TRUE(silent);
    auto began = std::chrono::steady_clock::now();
    // Another client on the same port is answered at once.
    UniqueFd other = connectLoopback(11984);
    sendAll(other.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:11984\r\nConnection: close\r\n\r\n");
    std::string reply = readUntil(other.get(), "\"status\":true", 10s);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    // ... while the silent one still waits out its 3 s.
    EXPECT_FALSE(closedWithin(silent.get(), 0ms));
    // The silent one is closed after its 3 s.
    EXPECT_TRUE(closedWithin(silent.get(), 20s));
    // The clock was started after the connection was made, so the measured time can be slightly
    // under 3 s; the 100 ms of slack covers that.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
}

TEST_F(MisaPorts, InvoicesAndHashesSignedThroughThePorts) {
    start();
    // Signing needs the token's certificate, which the agent knows only after its first scan.
    agent.waitForScan();
    // Replies are numbered by run of the prompt: the first serves the XML request, the second the
    // hash request.
    agent.prompt().reply(1, "PIN:123456\n");
    agent.prompt().reply(2, "PIN:123456\n");
    // XML over wss://.
    auto ws = dial("wss://localhost:11984/");
    ASSERT_TRUE(ws);
    Json request = {
        {"action", "signXml"},
        {"sessionId", "abc"},
        {"files", Json::array({{{"data", base64Encode(kInvoice)}, {"name", "hd.xml"}},
                               {{"data", base64Encode(kInvoice)}, {"name", "hd2.xml"}}})},
        {"sellerInfo", {{"sellerLegalName", "Công ty Mẫu"}}},
        {"taxcode", "0101234567"}};
    Json reply = exchange(*ws, writeJsonCompact(request));
    ASSERT_EQ(reply["status"], true) << reply.dump();
    // "data" is JSON text inside the JSON reply and has to be parsed a second time.
    auto payload = parseJson(reply["data"].get<std::string>());
    ASSERT_TRUE(payload);
    ASSERT_EQ((*payload)["files"].size(), 2u);
    for (const auto& f : (*payload)["files"]) {
        writeFile(agent.home.file("signed.xml"), f["text"].get<std::string>());
        // xmlsec1 resolves the reference "#K25TAA-9" only if told which attribute of which element
        // is an id, as the document has no DTD to say so.
        auto r = runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem", agent.identity.certPem,
                             "--id-attr:Id", "DLHDon", agent.home.file("signed.xml")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(agent.prompt().args(1),
              (std::vector<std::string>{"--company", "Công ty Mẫu", "--tax-code", "0101234567",
                                        "--invoice-id", "Ký tờ khai/hóa đơn MISA", "--sign-mode",
                                        "local"}));

    // Hashes over HTTPS: SHA-1 in hex, SHA-256 in Base64.
    Bytes sha1(20, 0x3C), sha256(32, 0xA5);
    // 20 bytes give 40 hex digits and 32 bytes give 44 Base64 characters. The request names no
    // algorithm, so the agent has to tell it from the digest itself.
    Json hashes = {{"action", "SignHash"},
                   {"HashToSigns", Json::array({hexLower(sha1), base64Encode(sha256)})}};
    auto [status, body] = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                writeJsonCompact(hashes), "https://localhost:12690/api/SignMulti"});
    ASSERT_EQ(status, 200) << body;
    auto r = parseJson(body);
    ASSERT_TRUE(r && (*r)["status"] == true) << body;
    auto sigs = parseJson((*r)["data"].get<std::string>());
    ASSERT_TRUE(sigs && sigs->size() == 2);
    const std::pair<Bytes, const char*> digests[] = {{sha1, "sha1"}, {sha256, "sha256"}};
    for (size_t i = 0; i < 2; ++i) {
        writeFile(agent.home.file("d.bin"), bytesToString(digests[i].first));
        writeFile(agent.home.file("s.bin"),
                  bytesToString(*base64Decode((*sigs)[i].get<std::string>())));
        // pkeyutl takes the finished digest and does not hash it again. The digest option makes
        // the check depend on the algorithm named inside the signature, so a SHA-1 value signed as
        // SHA-256 would fail.
        auto v = runCommand({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                             agent.identity.certPem, "-in", agent.home.file("d.bin"), "-sigfile",
                             agent.home.file("s.bin"), "-pkeyopt",
                             std::string("digest:") + digests[i].second});
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    }
    // Two documents and two hashes, but one prompt for each request.
    EXPECT_EQ(agent.prompt().runs(), 2);
    EXPECT_EQ(agent.log().find("123456"), std::string::npos) << "the PIN reached the log";
}

TEST_F(MisaPorts, WithoutTlsFilesPlainStillServes) {
    // A file where the TLS folder should be: no certificate can be made.
    writeFile(agent.home.file(".quillasign"), "not a folder");
    // The blocking file has to exist before the agent starts. The start() helper is not used,
    // since there will be no root certificate to point at.
    agent.start({.standIns = true});
    ASSERT_TRUE(eventually([&] { return connectLoopback(11984) ? true : false; }));
    EXPECT_TRUE(eventually([&] {
        return agent.log().find("[MISA-BRIDGE] ⚠️ Lỗi tạo TLS cert: ") != std::string::npos;
    }));
    UniqueFd tls = connectLoopback(11984);
    // The bytes begin like a TLS handshake record: type, version and a length of 5, then five
    // bytes of content. The explicit size of 10 is needed because a zero byte in the header would
    // otherwise end the string early.
    sendAll(tls.get(), std::string("\x16\x03\x01\x00\x05hello", 10));
    EXPECT_TRUE(closedWithin(tls.get(), 10s));
    UniqueFd plain = connectLoopback(11984);
    sendAll(plain.get(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(readUntil(plain.get(), "\"status\":true")), 200);
}

TEST_F(MisaPorts, WithoutIPv6TheIPv4ListenersServe) {
    // This changes the loopback device of the whole network namespace, so it must run before the
    // agent starts and relies on the case having a namespace of its own.
    auto r = runCommand({"ip", "-6", "addr", "del", "::1/128", "dev", "lo"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    agent.start({.standIns = true});
    ASSERT_TRUE(eventually([&] { return connectLoopback(12690) ? true : false; })) << agent.log();
    // Set by hand because start() was bypassed; the curl helper passes this path with every
    // request.
    root = agent.home.file(".quillasign/root_ca.crt");
    EXPECT_EQ(curl({"https://127.0.0.1:12690/"}).first, 200);
    EXPECT_EQ(curl({"http://127.0.0.1:11984/"}).first, 200);
    // IPv4 being served is not enough: the failed IPv6 listener must also be reported in the log.
    EXPECT_TRUE(eventually([&] {
        return agent.log().find("[MISA-BRIDGE] Cannot listen [::1]:11984: ") != std::string::npos;
    })) << agent.log();
}

}  // namespace
}  // namespace quilla::test
