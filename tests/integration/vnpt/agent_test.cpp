// The VNPT-CA bridge of the real agent: a plugin-shaped WebSocket client on
// the TLS and plain ports, a SoftHSM token, a stand-in PIN window and picker.
// Every signature is checked by openssl, pdfsig or xmlsec1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/agent.hpp"
#include "support/cms_tool.hpp"
#include "support/codec.hpp"
#include "support/pdf_samples.hpp"
#include "support/websocket.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPin = "PIN:123456";
// Sent with the rescan request to the agent's local HTTP API; the plugin connections carry no such
// header.
const http::Headers kShell = {{"X-Quilla-Local", "1"}};

// Holds non-ASCII text, an escaped ampersand and empty elements, so signing has to keep the
// encoding and the markup intact for the signature to verify. The Id on DLHDon is what the xmlsec1
// check is told to treat as an ID.
const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HDon><DLHDon Id=\"VNPT-1\"><TTChung><SHDon>1</SHDon></TTChung><NDHDon><NBan><Ten>Công "
    "ty &amp; Co</Ten></NBan></NDHDon></DLHDon>\n"
    "<DSCKS><NBan /><NMua /></DSCKS></HDon>";

// One plugin connection.
class Plugin {
  public:
    // A failed dial is stored in error rather than reported, because some tests expect the
    // connection to be refused. Callers must check open() before they rely on the connection.
    explicit Plugin(const std::string& url, const std::string& caFile = "") {
        // OpenSSL takes its default trust file from this variable. It is process-wide, so it is
        // set just for the dial and removed straight after; child processes such as openssl and
        // curl would otherwise inherit it.
        if (!caFile.empty()) {
            ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        }
        auto c = WsConnection::dial(
            url, WsDialOptions{.handshakeTimeout = testTime(20s), .readLimit = 64u << 20});
        if (!caFile.empty()) {
            ::unsetenv("SSL_CERT_FILE");
        }
        if (!c) {
            error = c.error().text();
            return;
        }
        ws = *c;
    }
    bool open() const { return ws != nullptr; }

    // Sends one message and waits for one reply, so a connection carries a single request at a
    // time. The text goes out untouched, which lets tests send malformed JSON. The read deadline
    // is longer than the write deadline because a signing reply waits for the PIN window. Failures
    // are recorded without ending the test, and an empty string is returned.
    std::string call(const std::string& message) {
        if (!ws) {
            ADD_FAILURE() << "not connected: " << error;
            return "";
        }
        auto w = ws->write(message, testDeadline(30s));
        EXPECT_TRUE(w) << w.error().text();
        auto r = ws->read(testDeadline(120s));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : "";
    }
    std::string call(const Json& request) { return call(writeJsonCompact(request)); }
    // For replies in the object form. An unparsable reply is recorded as a failure and yields an
    // empty Json, so a delimited reply such as "1*v" must go through call() instead.
    Json callJson(const Json& request) {
        std::string reply = call(request);
        auto j = parseJson(reply);
        EXPECT_TRUE(j) << reply;
        return j ? *j : Json();
    }

    std::shared_ptr<WsConnection> ws;
    std::string error;
};

// FUNC_ARGS is a list with the payload as its one element. Passing a list therefore nests it,
// while passing its dump() sends the same data as a JSON string; the CMS tests use both.
Json args(const Json& first) {
    return Json::array({first});
}

// The reply of a delimited request: the JSON text before "*callback".
Json delimitedJson(const std::string& reply, const std::string& callback) {
    // The suffix is the callback name plus the star: for callback "h1" the last three characters
    // are cut off. The star is searched for at the end only, so one inside the JSON does no harm.
    EXPECT_TRUE(reply.ends_with("*" + callback)) << reply;
    auto j = parseJson(reply.substr(0, reply.size() - callback.size() - 1));
    EXPECT_TRUE(j) << reply;
    return j ? *j : Json();
}

class VNPTAgent : public ::testing::Test {
  protected:
    void start(const AgentOptions& options = {.standIns = true}) {
        agent.start(options);
        agent.waitForScan();
        // Right after a scan the certificates can still be settling (a reader
        // event after the scan began): wait until the token check sees them.
        Plugin p("ws://127.0.0.1:19201/plugin");
        ASSERT_TRUE(p.open()) << p.error;
        // Polls on one connection until the token check answers code 1. callJson records a failure
        // for an unparsable reply, so a broken reply during the polling fails the test even if a
        // later one is good.
        ASSERT_TRUE(eventually([&] {
            return p.callJson({{"FUNC_ID", 8}})["code"] == 1;
        })) << agent.log();
    }
    // Answers the PIN window's runs from..to with the PIN.
    void pins(int from, int to) {
        for (int n = from; n <= to; ++n) {
            agent.prompt().reply(n, kPin);
        }
    }
    // Counts sign operations in the driver's timing log, which shows whether the token was asked
    // to sign, whatever the client was told. The trailing space in the search text keeps longer
    // operation names that begin with "sign" out of the count.
    int tokenSigns() {
        std::string log = readFile(agent.home.file(".quillasign/driver-timing.log"));
        int n = 0;
        for (auto at = log.find("operation=sign "); at != std::string::npos;
             at = log.find("operation=sign ", at + 1)) {
            ++n;
        }
        return n;
    }
    std::string rootCA() { return agent.home.file(".quillasign/root_ca.crt"); }

    // Checks every signing command on one connection in both reply forms.
    void signEverything(Plugin& p) {
        TempDir work;
        // The certificate: delimited form, the bare record.
        Json record =
            delimitedJson(p.call(Json{{"functionID", 0}, {"funcCallback", "onCert"}}), "onCert");
        ASSERT_EQ(record["serial"], "A1B2C3D") << record.dump();
        EXPECT_EQ(record["subjectCN"], "Nguyễn Văn A");
        EXPECT_EQ(base64Decode(record["base64"].get<std::string>()).value_or(Bytes()),
                  stringToBytes(agent.identity.der));

        // Hash, SHA-256 in the object form and SHA-1 delimited.
        std::string digest256 = bytesToString(sha256Bytes("portal hash"));
        // The portal sends a finished digest, not the data. Its length selects the algorithm: 32
        // bytes are checked as SHA-256, and the 20 bytes further down as SHA-1.
        Json r = p.callJson({{"FUNC_ID", "signHash"},
                             {"FUNC_CALLBACK", "h"},
                             {"FUNC_ARGS", args(base64Encode(digest256))}});
        ASSERT_EQ(r["code"], 1) << r.dump();
        EXPECT_EQ(r["FUNC_CALLBACK"], "h");
        expectOpensslVerifiesDigest(work.path(), agent.identity.certPem, digest256,
                                    bytesToString(*base64Decode(r["data"].get<std::string>())),
                                    "sha256");
        // Any 20 bytes serve as a SHA-1 digest here, because neither the agent nor the openssl
        // check sees the data behind it.
        std::string digest1(20, '\x5A');
        r = delimitedJson(p.call(Json{{"functionID", 5},
                                      {"funcCallback", "h1"},
                                      {"FUNC_ARGS", args(base64Encode(digest1))}}),
                          "h1");
        ASSERT_EQ(r["code"], 1) << r.dump();
        expectOpensslVerifiesDigest(work.path(), agent.identity.certPem, digest1,
                                    bytesToString(*base64Decode(r["data"].get<std::string>())),
                                    "sha1");

        // PDF, checked by pdfsig.
        std::string pdf = makeSamplePdf();
        r = p.callJson({{"FUNC_ID", "1"}, {"FUNC_ARGS", args(base64Encode(pdf))}});
        ASSERT_EQ(r["code"], 1) << r.dump();
        writeFile(work.file("signed.pdf"),
                  bytesToString(*base64Decode(r["data"].get<std::string>())));
        auto sig = runCommand({"pdfsig", work.file("signed.pdf")});
        EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;

        // XML, as text, checked by xmlsec1.
        r = delimitedJson(
            p.call(Json{
                {"functionID", "signXml"}, {"funcCallback", "x"}, {"FUNC_ARGS", args(kInvoice)}}),
            "x");
        ASSERT_EQ(r["code"], 1) << r.dump();
        writeFile(work.file("signed.xml"),
                  bytesToString(*base64Decode(r["data"].get<std::string>())));
        // Without a DTD xmlsec1 does not know that Id is an ID attribute. The option names it for
        // DLHDon, so that a reference to that element by its Id can be resolved.
        auto xs = runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem", agent.identity.certPem,
                              "--id-attr:Id", "DLHDon", work.file("signed.xml")});
        EXPECT_EQ(xs.exitCode, 0) << xs.err;

        // CMS: one detached and one attached item, object form then delimited.
        std::string detached = "login challenge 42",
                    attached = std::string(10240, 'c') + "\x01\xFF";
        Json items = Json::array({Json{{"data", base64Encode(detached)}, {"type", "cmsdetached"}},
                                  Json{{"data", base64Encode(attached)}, {"type", "cms"}}});
        r = p.callJson({{"FUNC_ID", "signCMS"}, {"FUNC_ARGS", args(items.dump())}});
        ASSERT_EQ(r["code"], 1) << r.dump();
        // The object form is packed in layers: data is a string holding a JSON list, each element
        // of that list is itself a string of JSON, and the signature inside is base64. Each layer
        // needs its own parse.
        auto results = parseJson(r["data"].get<std::string>());
        ASSERT_TRUE(results && results->size() == 2) << r.dump();
        for (const std::string& text :
             {(*results)[0].get<std::string>(), (*results)[1].get<std::string>()}) {
            Json one = *parseJson(text);
            // Inside an item success is code 0, the opposite of the outer reply, where 1 means
            // success and 0 an error.
            EXPECT_EQ(one["code"], 0);
            EXPECT_EQ(one["serial"], "A1B2C3D");
            std::string data = bytesToString(*base64Decode(one["data"].get<std::string>()));
            // The items are told apart by their type, so their order in the reply is not relied
            // on. A detached signature needs the original data supplied for the check, while an
            // attached one carries it and the content is compared.
            if (one["type"] == "cmsdetached") {
                expectOpensslVerifiesData(work.path(), agent.identity.certPem, detached, data,
                                          "sha1");
            } else {
                EXPECT_EQ(one["type"], "cms");
                EXPECT_EQ(one["signature"], one["data"]);
                expectOpensslAcceptsCMS(work.path(), data, attached);
            }
        }
        // Here the items go in as a real list instead of a string, and the delimited reply is the
        // bare list with no code or data around it.
        std::string bare =
            p.call(Json{{"functionID", "10"}, {"funcCallback", "c"}, {"FUNC_ARGS", args(items)}});
        Json list = delimitedJson(bare, "c");
        ASSERT_TRUE(list.is_array() && list.size() == 2) << bare;
    }

    // Hashes with the openssl tool, so the expected digest does not depend on the agent's own
    // code.
    static Bytes sha256Bytes(std::string_view s) {
        TempDir d;
        writeFile(d.file("in"), std::string(s));
        auto r = runCommand({"openssl", "dgst", "-sha256", "-binary", d.file("in")});
        return stringToBytes(r.out);
    }

    AgentProcess agent;
};

TEST_F(VNPTAgent, PluginClientSignsOverTLSAndPlainPorts) {
    start();
    // All twelve answers are queued beforehand: two calls of signEverything with six PIN windows
    // each.
    pins(1, 12);
    // The TLS ports present the local root's certificate: unknown without it.
    Plugin untrusted("wss://127.0.0.1:4433/plugin", "/dev/null");
    EXPECT_FALSE(untrusted.open());
    {
        Plugin tls("wss://127.0.0.1:4433/plugin", rootCA());
        ASSERT_TRUE(tls.open()) << tls.error;
        signEverything(tls);
    }
    {
        Plugin plain("ws://127.0.0.1:19201/ws");
        ASSERT_TRUE(plain.open()) << plain.error;
        signEverything(plain);
    }
    ASSERT_EQ(agent.prompt().runs(), 12);
    // The arguments alternate between flag and value, so odd positions hold values: 1 the company,
    // 3 the tax code, 5 the invoice id. Runs 4 and 5 are the XML and the first CMS request of the
    // TLS connection.
    EXPECT_EQ(agent.prompt().args(1),
              (std::vector<std::string>{"--company", "Nguyễn Văn A", "--tax-code", "0101234567",
                                        "--invoice-id", "Ký hash VNPT", "--sign-mode", "local"}));
    EXPECT_EQ(agent.prompt().args(4)[5], "Ký tài liệu XML (VNPT-CA)");
    EXPECT_EQ(agent.prompt().args(5)[5], "Đăng nhập Cổng Dịch Vụ Công Quốc Gia (VNPT-CA)");
    EXPECT_EQ(agent.prompt().args(5)[3], "0101234567");

    // Every port on both addresses answers, on every WebSocket path ("/x"
    // stands for any unlisted one); "/" without an upgrade is the status.
    const char* paths[] = {"/plugin", "/ws", "/", "/x"};
    size_t n = 0;
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        for (int port : {4433, 4434, 4435, 9201, 9202, 19201}) {
            // The counter runs on across both hosts, twelve connections over four paths, so each
            // path is used three times. With six ports per host, a port gets a different path on
            // the second address: 4433 is tried with "/plugin" and then with "/".
            std::string url = std::string(port == 19201 ? "ws://" : "wss://") + host + ":" +
                              std::to_string(port) + paths[n++ % 4];
            Plugin p(url, rootCA());
            ASSERT_TRUE(p.open()) << url << ": " << p.error;
            EXPECT_EQ(p.call(Json{{"functionID", 7}, {"funcCallback", "v"}}), "1*v") << url;
        }
    }
    auto status = agent.call("GET", "http://127.0.0.1:19201/anything");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(
        status.body,
        R"({"code":0,"data":"VNPT-CA Plugin Emulation is Running on QuillaSign","version":"1.0.4.6"})"
        "\n");
    EXPECT_EQ(http::findHeader(status.headers, "Access-Control-Allow-Origin").value_or(""), "*");
    // Any method, and over TLS as well (checked against the local root).
    EXPECT_EQ(agent.call("POST", "http://[::1]:19201/", {}, "{}").body, status.body);
    // Connects by name rather than by address, so curl also checks that the certificate covers
    // localhost.
    auto tlsStatus = runCommand({"curl", "-sS", "--max-time", "30", "--cacert", rootCA(), "-X",
                                 "PUT", "https://localhost:9202/plugin-status"});
    EXPECT_EQ(tlsStatus.exitCode, 0) << tlsStatus.err;
    EXPECT_EQ(tlsStatus.out, status.body);
}

TEST_F(VNPTAgent, WithoutTheTLSFilesOnlyThePlainPortServes) {
    // A file where the TLS folder should be: no certificate can be made.
    writeFile(agent.home.file(".quillasign"), "not a folder");
    start();
    Plugin plain("ws://127.0.0.1:19201/plugin");
    ASSERT_TRUE(plain.open()) << plain.error;
    EXPECT_EQ(plain.call(Json{{"FUNC_ID", 8}}),
              R"({"code":1,"data":"Token is plugged in","error":""})");
    Plugin tls("wss://127.0.0.1:4433/plugin");
    EXPECT_FALSE(tls.open());
    EXPECT_TRUE(agent.logShows("[VNPT-WS] ⚠️ Lỗi tạo TLS cert:")) << agent.log();
}

TEST_F(VNPTAgent, BadInputGetsItsReplyAndReachesNeitherPromptNorToken) {
    start();
    Plugin p("ws://127.0.0.1:19201/plugin");
    ASSERT_TRUE(p.open()) << p.error;

    // The JSON is cut off after the comma. The error text after the prefix is left open, since it
    // belongs to the parser.
    std::string bad = p.call(std::string("{\"functionID\": 7,"));
    auto badJson = parseJson(bad);
    ASSERT_TRUE(badJson) << bad;
    EXPECT_EQ((*badJson)["code"], -1);
    EXPECT_TRUE((*badJson)["error"].get<std::string>().starts_with("Invalid JSON: ")) << bad;
    EXPECT_EQ(p.call(std::string("[1,2]")).substr(0, 10), R"({"code":-1)");

    // Builds the exact reply to an unsupported command, with the id as the agent prints it. An id
    // that is null, a list or an object is shown as empty.
    auto unknown = [](const std::string& id) {
        return R"({"code":0,"data":"","error":"Lệnh VNPT chưa hỗ trợ: )" + id + R"("})";
    };
    // The number must be written out in full digits, not as 1e300. Position 29 is where the error
    // text starts, right after {"code":0,"data":"","error":" in the reply.
    EXPECT_EQ(
        p.call(std::string(R"({"functionID":1e300})"))
            .find("Lệnh VNPT chưa hỗ trợ: 1000000000000000052504760255204420248704468581108159"),
        29u);
    EXPECT_EQ(p.call(std::string(R"({"functionID":-1})")), unknown("-1"));
    // The fraction is dropped, so 7.9 gets the same answer as 7.
    EXPECT_EQ(p.call(std::string(R"({"functionID":7.9})")), "1");
    EXPECT_EQ(p.call(std::string(R"({"functionID":null})")), unknown(""));
    EXPECT_EQ(p.call(std::string(R"({"functionID":[7]})")), unknown(""));
    EXPECT_EQ(p.call(std::string(R"({"functionID":{"a":7}})")), unknown(""));

    std::string hash = base64Encode(std::string(32, 'h'));
    // No certificate has been chosen on this connection yet, so even a valid hash is refused. The
    // choice two lines down lets the cases below reach their own input checks.
    EXPECT_EQ(p.callJson({{"FUNC_ID", "5"}, {"FUNC_ARGS", args(hash)}})["error"],
              "Hãy chọn chứng thư trước khi ký");
    ASSERT_EQ(p.callJson({{"FUNC_ID", "0"}})["code"], 1);
    struct Case {
        Json request;
        std::string error;
    };
    // Each request is malformed in one way and has to be refused with its own message. The CMS
    // cases cover an empty list, as text and as a real list, and a list without a usable item; a
    // missing FUNC_ARGS gets a different message from an invalid one.
    const Case cases[] = {
        {{{"FUNC_ID", "5"}, {"FUNC_ARGS", args(base64Encode(std::string(48, 'h')))}},
         "Hash phải dài 20 hoặc 32 byte"},
        {{{"FUNC_ID", "1"}, {"FUNC_ARGS", args(base64Encode("<html>not a pdf</html>"))}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {{{"FUNC_ID", "1"},
          {"FUNC_ARGS", args(base64Encode("%PDF-1.7\n" + std::string(20971520 - 8, ' ')))}},
         "PDF không hợp lệ hoặc lớn hơn 20 MB"},
        {{{"FUNC_ID", "10"}, {"FUNC_ARGS", args("[]")}}, "Dữ liệu ký không hợp lệ."},
        {{{"FUNC_ID", "10"}, {"FUNC_ARGS", args(Json::array())}}, "Dữ liệu ký không hợp lệ."},
        {{{"FUNC_ID", "10"}, {"FUNC_ARGS", args("[1,{\"data\":2},null]")}},
         "Dữ liệu ký không hợp lệ."},
        {{{"FUNC_ID", "10"}}, "Thiếu dữ liệu CMS để ký."},
        {{{"FUNC_ID", "2"}}, "Thiếu dữ liệu XML để ký."},
    };
    for (const auto& c : cases) {
        Json r = p.callJson(c.request);
        EXPECT_EQ(r["code"], 0);
        EXPECT_EQ(r["error"], c.error) << c.request.dump().substr(0, 200);
    }
    // Checked after all the cases at once: none of them may have opened the PIN window or reached
    // the token.
    EXPECT_EQ(agent.prompt().runs(), 0);
    EXPECT_EQ(tokenSigns(), 0);

    // A message over 32 MiB ends that connection only.
    std::string huge = R"({"FUNC_ID":"5","FUNC_ARGS":[")" + std::string(33u << 20, 'A') + "\"]}";
    // The agent may close while the message is still being sent, so the outcome of the write is
    // not checked. The failed read shows that the connection has ended, and a new one shows that
    // the agent still serves.
    auto w = p.ws->write(huge, testDeadline(60s));
    auto r = p.ws->read(testDeadline(60s));
    EXPECT_FALSE(r);
    Plugin again("ws://127.0.0.1:19201/plugin");
    ASSERT_TRUE(again.open()) << again.error;
    EXPECT_EQ(again.call(Json{{"functionID", 7}}), "1");
    // A connection left idle past the write deadline still gets its replies.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(again.call(std::string("not json")).substr(0, 10), R"({"code":-1)");
    EXPECT_EQ(again.call(Json{{"functionID", 7}}), "1");
    EXPECT_EQ(agent.prompt().runs(), 0);
}

TEST_F(VNPTAgent, ThePickerChoosesAmongTwoCertificates) {
    IdentityOptions o;
    o.subject = {{"CN", "Trần Thị B"}, {"UID", "MST:0312345678"}};
    o.serialHex = "0B0C0D0E";
    TestIdentity second = makeIdentity(agent.home.path(), "second", o);
    // Imported before start() so that the first scan already finds two certificates and the picker
    // has something to ask.
    agent.token.importIdentity(second, "02");
    start();
    Plugin p("ws://127.0.0.1:19201/plugin");
    ASSERT_TRUE(p.open()) << p.error;

    // The replies belong to runs by number. With two rows the valid indexes are 0 and 1, so index
    // 2 is just past the end.
    agent.picker().reply(1, R"({"cancelled":true})");
    agent.picker().reply(2, R"({"index":2})");
    // The third run answers the row of "Trần Thị B", read from its input.
    std::string started = agent.picker().fifo("started.3");
    std::string block = agent.picker().fifo("block.3");
    EXPECT_EQ(p.callJson({{"FUNC_ID", "0"}})["error"], "Đã hủy chọn chứng thư");
    EXPECT_EQ(p.callJson({{"FUNC_ID", "0"}})["error"], "Lựa chọn chứng thư không hợp lệ");
    std::string hash = base64Encode(std::string(32, 'p'));
    // A cancelled or invalid choice leaves nothing selected, so signing is still refused and no
    // PIN is asked for.
    EXPECT_EQ(p.callJson({{"FUNC_ID", "5"}, {"FUNC_ARGS", args(hash)}})["error"],
              "Hãy chọn chứng thư trước khi ký");
    EXPECT_EQ(agent.prompt().runs(), 0);

    // The request blocks until the picker answers, so it runs on another thread while this one
    // plays the user. The connection must not be used here until chosen.get() returns.
    auto chosen = std::async(std::launch::async, [&] { return p.callJson({{"FUNC_ID", "0"}}); });
    EXPECT_EQ(readFile(started), "started\n");
    auto rows = parseJson(agent.picker().input(3));
    ASSERT_TRUE(rows && rows->size() == 2) << agent.picker().input(3);
    // The order of the rows is not assumed; the index is looked up by subject.
    int index = (*rows)[0]["subject"] == "Trần Thị B" ? 0 : 1;
    EXPECT_EQ((*rows)[index]["subject"], "Trần Thị B");
    // Serials are shown without the leading zero: 0B0C0D0E becomes B0C0D0E.
    EXPECT_EQ((*rows)[index]["serial"], "B0C0D0E");
    // The answer has to be in place before the picker is released on the next line.
    agent.picker().reply(3, "{\"index\":" + std::to_string(index) + "}");
    writeFile(block, "go\n");
    Json cert = chosen.get();
    ASSERT_EQ(cert["code"], 1) << cert.dump();
    EXPECT_EQ(cert["serial"], "B0C0D0E");
    EXPECT_EQ(agent.picker().args(3), std::vector<std::string>{"--choose-certificate"});

    agent.prompt().reply(1, kPin);
    Json r = p.callJson({{"FUNC_ID", "5"}, {"FUNC_ARGS", args(hash)}});
    ASSERT_EQ(r["code"], 1) << r.dump();
    TempDir work;
    // Verifying against the second certificate proves that the signature came from the chosen key
    // and not from the first identity.
    expectOpensslVerifiesDigest(work.path(), second.certPem, std::string(32, 'p'),
                                bytesToString(*base64Decode(r["data"].get<std::string>())),
                                "sha256");
    EXPECT_EQ(agent.prompt().args(1)[1], "Trần Thị B");
    // The tax code comes from the subject's UID, with the "MST:" prefix removed.
    EXPECT_EQ(agent.prompt().args(1)[3], "0312345678");
}

TEST_F(VNPTAgent, ATokenSwappedAfterTheChoiceNeverSigns) {
    start();
    Plugin p("ws://127.0.0.1:19201/plugin");
    ASSERT_TRUE(p.open()) << p.error;
    ASSERT_EQ(p.callJson({{"FUNC_ID", "0"}})["code"], 1);
    // The same valid request is sent three times, so the different replies come from the state of
    // the token and of the choice alone.
    Json hash = {{"FUNC_ID", "5"}, {"FUNC_ARGS", args(base64Encode(std::string(32, 's')))}};

    // Swapped while the PIN window is open: the token is checked before the
    // PIN goes to it, and nothing is signed.
    std::string started = agent.prompt().fifo("started.1");
    std::string block = agent.prompt().fifo("block.1");
    agent.prompt().reply(1, kPin);
    auto reply = std::async(std::launch::async, [&] { return p.callJson(hash); });
    // Waits until the PIN window is open, so the swap falls between the request and the PIN.
    EXPECT_EQ(readFile(started), "started\n");
    IdentityOptions o;
    o.subject = {{"CN", "Người Khác"}};
    o.serialHex = "0F0F0F0F";
    TestIdentity other = makeIdentity(agent.home.path(), "other", o);
    // Only the certificate object is replaced, under the same id; the private key stays. The key
    // could still sign, so the swap shows only when the certificate itself is compared.
    auto del = agent.token.tool(
        {"--login", "--pin", agent.token.pin(), "--delete-object", "--type", "cert", "--id", "01"});
    ASSERT_EQ(del.exitCode, 0) << del.err;
    agent.token.importCertificate(other.certDer, "01");
    writeFile(block, "go\n");
    Json r = reply.get();
    EXPECT_EQ(r["code"], 0);
    EXPECT_EQ(r["data"], "");
    EXPECT_NE(r["error"].get<std::string>().find("certificate changed before PIN login"),
              std::string::npos)
        << r.dump();

    // Once a rescan has seen the new certificate, the choice no longer holds:
    // refused before any prompt.
    EXPECT_EQ(agent.call("POST", "/api/rescan-usb", kShell).status, 200);
    // The rescan's reply does not say that the new certificate has been taken in, so the status is
    // polled until its serial appears, again without the leading zero.
    ASSERT_TRUE(eventually([&] { return agent.status()["certSerial"] == "F0F0F0F"; }, 60s));
    // The first request reports the change and drops the choice, so the second, identical one is
    // told to choose a certificate. The order of the two checks matters.
    r = p.callJson(hash);
    EXPECT_EQ(r["error"], "Token hoặc chứng thư đã thay đổi; hãy chọn lại chứng thư");
    r = p.callJson(hash);
    EXPECT_EQ(r["error"], "Hãy chọn chứng thư trước khi ký");
    // The one run is the window opened before the swap; the two later requests were refused
    // without another.
    EXPECT_EQ(agent.prompt().runs(), 1);
}

TEST_F(VNPTAgent, ASecondSigningIsRefusedAtOnceWhileOneWaitsForItsPIN) {
    start();
    Plugin first("ws://127.0.0.1:19201/plugin"), second("wss://127.0.0.1:4433/plugin", rootCA());
    ASSERT_TRUE(first.open() && second.open()) << first.error << second.error;
    // Both connections choose a certificate first, so the second one's refusal cannot come from a
    // missing choice.
    ASSERT_EQ(first.callJson({{"FUNC_ID", "0"}})["code"], 1);
    ASSERT_EQ(second.callJson({{"FUNC_ID", "0"}})["code"], 1);

    std::string started = agent.prompt().fifo("started.1");
    std::string block = agent.prompt().fifo("block.1");
    agent.prompt().reply(1, kPin);
    std::string hash = base64Encode(std::string(32, 'g'));
    auto waiting = std::async(std::launch::async, [&] {
        return first.callJson({{"FUNC_ID", "5"}, {"FUNC_ARGS", args(hash)}});
    });
    EXPECT_EQ(readFile(started), "started\n");
    auto t0 = std::chrono::steady_clock::now();
    // A different command on a different port is refused too, so one signing blocks others across
    // the whole agent, not just on its own connection. The first window is held open until "block"
    // is written, so a request that queued behind it would run past the time limit.
    Json busy = second.callJson({{"FUNC_ID", "10"}, {"FUNC_ARGS", args("[\"abc\"]")}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testTime(10s));
    EXPECT_EQ(busy["code"], 0);
    EXPECT_EQ(busy["error"], "Đang có yêu cầu ký khác; vui lòng chờ yêu cầu đó kết thúc");
    // Commands that do not sign are still answered while a signing is waiting.
    EXPECT_EQ(second.call(Json{{"functionID", 7}}), "1");

    writeFile(block, "go\n");
    // The refused request must not disturb the waiting one, which completes with the only PIN
    // window that was opened.
    EXPECT_EQ(waiting.get()["code"], 1);
    EXPECT_EQ(agent.prompt().runs(), 1);
}

}  // namespace
}  // namespace quilla::test
