// The S-Invoice ports of the real agent, each case in a network namespace of
// its own with its own HOME, a SoftHSM token and stand-ins for the PIN window
// and the certificate picker beside a copy of the agent (once with the real
// picker under Xvfb). A raw WebSocket client sets Host and Origin freely, over
// ws:// and over wss:// checked against the agent's local root; signatures are
// checked with openssl dgst -sha1 -verify, and the trace file is read back.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/raw_http.hpp"
#include "support/xvfb.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortals = "sinvoice.portal.example, VInvoice.Portal.Example";
const std::string kPicked = "{\"index\":0,\"cancelled\":false}\n";
const std::string kCancelled = "{\"index\":0,\"cancelled\":true}\n";
const std::string kPin = "PIN:123456\n";
const std::string kNull =
    "{\"certRaw\":null,\"signValue\":null,\"serial\":null,\"messageCode\":null}\n";

// A WebSocket client that writes its own handshake: any Host, any Origin, any
// path; plain or TLS (the server checked against a root, by the name "localhost").
// Reads and writes give up after two minutes (stretched by testTime()): a
// batch of 128 items starts 128 token workers one after the other.
class RawWs {
  public:
    RawWs(uint16_t port, bool v6, const std::string& root = "") : fd_(connectLoopback(port, v6)) {
        if (!fd_) {
            return;
        }
        auto limit = std::chrono::duration_cast<std::chrono::microseconds>(testTime(120s)).count();
        timeval tv{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (root.empty()) {
            ok_ = true;
            return;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, root.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        SSL_set_fd(ssl_, fd_.get());
        ok_ = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
        ERR_clear_error();
    }
    ~RawWs() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }
    RawWs(const RawWs&) = delete;
    RawWs& operator=(const RawWs&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_.get(); }

    void send(std::string_view data) {
        if (ssl_ == nullptr) {
            sendAll(fd_.get(), data);
            return;
        }
        while (!data.empty()) {
            int n = SSL_write(ssl_, data.data(),
                              static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            if (n <= 0) {
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Up to `n` bytes; 0 at the end or on a timeout.
    size_t receive(char* buf, size_t n) {
        if (ssl_ == nullptr) {
            ssize_t r = ::recv(fd_.get(), buf, n, 0);
            return r > 0 ? static_cast<size_t>(r) : 0;
        }
        int r = SSL_read(ssl_, buf, static_cast<int>(n));
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
    bool exact(std::string& out, size_t n) {
        out.resize(n);
        for (size_t got = 0; got < n;) {
            size_t r = receive(out.data() + got, n - got);
            if (r == 0) {
                return false;
            }
            got += r;
        }
        return true;
    }

    // The handshake; returns the reply's status (101 when upgraded) and keeps the head.
    int upgrade(const std::optional<std::string>& host, const std::optional<std::string>& origin,
                const std::string& path = "/") {
        std::string req = "GET " + path + " HTTP/1.1\r\n";
        if (host) {
            req += "Host: " + *host + "\r\n";
        }
        if (origin) {
            req += "Origin: " + *origin + "\r\n";
        }
        req +=
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
        send(req);
        head.clear();
        char c;
        while (!head.ends_with("\r\n\r\n") && receive(&c, 1) == 1) {
            head += c;
        }
        return statusOf(head);
    }

    // One masked frame with FIN.
    void frame(uint8_t opcode, std::string_view payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        size_t n = payload.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) {
                f += static_cast<char>((n >> (8 * i)) & 0xff);
            }
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        size_t at = f.size();
        f += payload;
        for (size_t i = 0; i < n; ++i) {
            f[at + i] = static_cast<char>(f[at + i] ^ mask[i % 4]);
        }
        send(f);
    }
    void text(std::string_view payload) { frame(0x1, payload); }

    // The next message from the server (its fragments joined), or a close
    // frame (opcode 8): opcode and payload; nullopt at the end.
    std::optional<std::pair<int, std::string>> next() {
        int opcode = -1;
        std::string message;
        for (;;) {
            std::string h;
            if (!exact(h, 2)) {
                return std::nullopt;
            }
            bool fin = (h[0] & 0x80) != 0;
            int op = h[0] & 0x0f;
            uint64_t n = static_cast<uint8_t>(h[1]) & 0x7f;
            std::string ext;
            if (n == 126 || n == 127) {
                if (!exact(ext, n == 126 ? 2 : 8)) {
                    return std::nullopt;
                }
                n = 0;
                for (char b : ext) {
                    n = (n << 8) | static_cast<uint8_t>(b);
                }
            }
            std::string payload;
            if (!exact(payload, n)) {
                return std::nullopt;
            }
            if (op == 0x9 || op == 0xA) {
                continue;  // ping, pong
            }
            if (op == 0x8) {
                return std::pair{op, payload};
            }
            if (op != 0) {
                opcode = op;
            }
            message += payload;
            if (fin) {
                return std::pair{opcode, message};
            }
        }
    }

    // The reply to one text message, as sent.
    std::string ask(std::string_view message) {
        text(message);
        auto f = next();
        EXPECT_TRUE(f) << message.substr(0, 200);
        if (!f) {
            return "";
        }
        EXPECT_EQ(f->first, 1) << "not a text message";
        return f->second;
    }
    Json askJson(std::string_view message) {
        std::string reply = ask(message);
        EXPECT_TRUE(reply.ends_with("\n")) << reply;
        auto j = parseJson(reply);
        EXPECT_TRUE(j) << reply;
        return j ? *j : Json();
    }

    std::string head;

  private:
    UniqueFd fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

std::string request(const std::string& type, const std::string& dataSign = "",
                    const std::optional<std::string>& serial = std::nullopt) {
    Json r = {{"token", "Token"}, {"type", type}};
    if (!dataSign.empty()) {
        r["dataSign"] = dataSign;
    }
    if (serial) {
        r["serialToCheck"] = *serial;
    }
    return writeJsonCompact(r);
}

std::string code(const Json& reply) {
    return reply.contains("messageCode") && reply["messageCode"].is_string()
               ? reply["messageCode"].get<std::string>()
               : "(none)";
}

std::vector<std::string> splitBlank(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t b; (b = s.find(' ', start)) != std::string::npos; start = b + 1) {
        out.push_back(s.substr(start, b - start));
    }
    out.push_back(s.substr(start));
    return out;
}

size_t lineCount(const std::string& path) {
    std::string s = readFile(path);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

class SinvoicePorts : public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> env = {{"QUILLA_SINVOICE_PORTALS", kPortals}}) {
        agent.start({.standIns = true, .env = std::move(env)});
        root = agent.home.file(".quillasign/root_ca.crt");
        ASSERT_TRUE(eventually([&] {
            return connectLoopback(8006, true) && connectLoopback(8004, true) &&
                   connectLoopback(8006, false) && connectLoopback(8004, false);
        })) << agent.log();
        // Until its first scan is stored the agent has no certificate to
        // offer; on a loaded machine that can come after the ports open.
        agent.waitForScan();
    }
    // An upgraded connection with a local Host and no Origin.
    std::unique_ptr<RawWs> open(bool tls = false, bool v6 = false) {
        auto ws = std::make_unique<RawWs>(tls ? 8006 : 8004, v6, tls ? root : "");
        EXPECT_TRUE(ws->ok());
        EXPECT_EQ(ws->upgrade(tls ? "localhost:8006" : "127.0.0.1:8004", std::nullopt), 101)
            << ws->head;
        return ws;
    }
    std::string certRaw() const {
        return "Nguy\xE1\xBB\x85n V\xC4\x83n A," + base64Encode(agent.identity.der);
    }
    // openssl dgst -sha1 -verify with the identity's public key.
    void verify(const std::string& item, const std::string& signatureBase64) {
        auto sig = base64Decode(signatureBase64);
        ASSERT_TRUE(sig) << signatureBase64;
        std::string pub = agent.home.file("pub.pem");
        if (!std::filesystem::exists(pub)) {
            auto k =
                runCommand({"openssl", "x509", "-pubkey", "-noout", "-in", agent.identity.certPem});
            ASSERT_EQ(k.exitCode, 0) << k.err;
            writeFile(pub, k.out);
        }
        writeFile(agent.home.file("item.bin"), item);
        writeFile(agent.home.file("sig.bin"), std::string(sig->begin(), sig->end()));
        auto r = runCommand({"openssl", "dgst", "-sha1", "-verify", pub, "-signature",
                             agent.home.file("sig.bin"), agent.home.file("item.bin")});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Verified OK\n");
    }
    std::string trace() const { return readFile(agent.home.file(".quillasign/sinvoice.log")); }
    std::string timing() const { return agent.home.file(".quillasign/driver-timing.log"); }

    AgentProcess agent;
    std::string root;
};

TEST_F(SinvoicePorts, OriginAndHostTableOverWsAndWss) {
    start();
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8004", std::nullopt, "/", 101},  // not a browser
        {"localhost", "", "/", 101},
        {"[::1]:8006", std::nullopt, "/?x=1", 101},
        {"LocalHost:1", "http://localhost:3000", "/", 101},
        {"127.0.0.1", "https://127.0.0.1", "/", 101},
        {"127.0.0.1", "http://[::1]:8080", "/", 101},
        {"127.0.0.1", "https://sinvoice.portal.example", "/", 101},
        {"127.0.0.1", "https://vinvoice.portal.example:8443", "/", 101},  // any port
        {"evil.example", std::nullopt, "/", 403},  // a foreign Host, even without an Origin
        {"evil.example:8004", "https://sinvoice.portal.example", "/", 403},
        {std::nullopt, std::nullopt, "/", 403},                       // no Host at all
        {"127.0.0.1", "http://sinvoice.portal.example", "/", 403},    // https only
        {"127.0.0.1", "https://sinvoice.portal.example/", "/", 403},  // a path, even "/"
        {"127.0.0.1", "http://localhost/", "/", 403},
        {"127.0.0.1", "https://sinvoice.portal.example?a", "/", 403},
        {"127.0.0.1", "https://u@sinvoice.portal.example", "/", 403},
        {"127.0.0.1", "https://sinvoice.portal.example.evil.example", "/", 403},
        {"127.0.0.1", "https://evil.example", "/", 403},
        {"127.0.0.1", "null", "/", 403},
        {"127.0.0.1", "file://localhost", "/", 403},
        {"127.0.0.1", "http://127.0.0.2", "/", 403},
        {"127.0.0.1", std::nullopt, "/ws", 404},  // only "/"
        {"127.0.0.1", std::nullopt, "//", 404},
        {"127.0.0.1", std::nullopt, "/./", 404},
        {"127.0.0.1", std::nullopt, "/%2F", 404},
        {"evil.example", "null", "/x", 404},  // the path first
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.host.value_or("(no host)") + " " +
                         c.origin.value_or("(no origin)") + " " + c.path);
            RawWs ws(tls ? 8006 : 8004, c.host && c.host->starts_with('['), tls ? root : "");
            ASSERT_TRUE(ws.ok());
            ASSERT_EQ(ws.upgrade(c.host, c.origin, c.path), c.status) << ws.head;
            if (c.status == 101) {
                EXPECT_EQ(ws.head.find("permessage-deflate"), std::string::npos) << ws.head;
                EXPECT_EQ(ws.ask(request("finish")), kNull);
            } else if (c.status == 403) {
                EXPECT_TRUE(ws.head.starts_with("HTTP/1.1 403")) << ws.head;
                std::string body;
                char ch;
                while (!body.ends_with("\n") && ws.receive(&ch, 1) == 1) {
                    body += ch;
                }
                EXPECT_EQ(body, "Origin not allowed\n");
            }
        }
    }
    // Without the setting no portal gets in.
    agent.stop();
    agent.start({.standIns = true});
    ASSERT_TRUE(eventually([&] { return connectLoopback(8004) ? true : false; }));
    RawWs ws(8004, false);
    EXPECT_EQ(ws.upgrade("127.0.0.1:8004", "https://sinvoice.portal.example"), 403);
    // A request that is not an upgrade: 400.
    auto r = runCommand(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8004/"});
    EXPECT_EQ(r.out, "400");
}

TEST_F(SinvoicePorts, CertificateAndVerifiedSignaturesOverWsAndWss) {
    start();
    const std::string serial = "A1B2C3D";
    agent.picker().reply(1, kPicked);
    agent.picker().reply(2, kPicked);
    agent.prompt().reply(1, kPin);
    agent.prompt().reply(2, kPin);

    auto ws = open(false);
    // No certificate chosen yet on this connection.
    EXPECT_EQ(code(ws->askJson(request("sign", "YQ==", serial))), "INVALID_CERT_TO_SIGN");
    std::string reply = ws->ask(request("getCert"));
    EXPECT_EQ(reply, "{\"certRaw\":" + writeJsonCompact(Json(certRaw())) +
                         ",\"signValue\":null,\"serial\":\"A1B2C3D\",\"messageCode\":null}\n");
    EXPECT_EQ(agent.picker().runs(), 1);  // the picker opens also for one certificate

    // Two items, the serial in lower case with blanks around it.
    const std::string a = "Hóa đơn 1", b = std::string("\x00\x01\xff", 3);
    Json signedReply =
        ws->askJson(request("sign", base64Encode(a) + " " + base64Encode(b), " a1b2c3d "));
    ASSERT_EQ(code(signedReply), "(none)") << signedReply.dump();
    EXPECT_EQ(signedReply["certRaw"], certRaw());
    EXPECT_EQ(signedReply["serial"], serial);
    auto sigs = splitBlank(signedReply["signValue"].get<std::string>());
    ASSERT_EQ(sigs.size(), 2u);
    verify(a, sigs[0]);
    verify(b, sigs[1]);
    EXPECT_EQ(agent.prompt().runs(), 1);

    // 128 items in one request over wss://, one PIN entry.
    auto wss = open(true, true);
    ASSERT_EQ(code(wss->askJson(request("uploadCert"))), "(none)");
    std::vector<std::string> items;
    std::string data;
    for (int i = 0; i < 128; ++i) {
        items.push_back("item " + std::to_string(i));
        data += (i ? " " : "") + base64Encode(items.back());
    }
    Json many = wss->askJson(request("sign", data, serial));
    ASSERT_EQ(code(many), "(none)") << many.dump();
    sigs = splitBlank(many["signValue"].get<std::string>());
    ASSERT_EQ(sigs.size(), 128u);
    for (int i : {0, 1, 77, 127}) {
        verify(items[static_cast<size_t>(i)], sigs[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(agent.prompt().runs(), 2);
    // The PIN window names the count.
    auto args = agent.prompt().args(2);
    EXPECT_NE(std::find(args.begin(), args.end(), "S-Invoice Viettel: ký 128 mục"), args.end());

    // "finish" forgets the choice.
    EXPECT_EQ(wss->ask(request("finish")), kNull);
    EXPECT_EQ(code(wss->askJson(request("sign", "YQ==", serial))), "INVALID_CERT_TO_SIGN");

    // The trace, line by line: the time, a blank and the phase; nothing else.
    const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)) (.*))");
    std::vector<std::string> phases;
    std::string text = trace();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::smatch m;
        std::string l = text.substr(start, nl - start);
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        phases.push_back(m[3]);
    }
    EXPECT_EQ(start, text.size());
    const std::vector<std::string> signing = {
        "request sign", "waiting for PIN", "PIN submitted; signing with selected middleware",
        "middleware completed; success=true", "response sign success=true"};
    std::vector<std::string> want = {"request sign", "response sign success=false",
                                     "request getCert", "response getCert success=true"};
    want.insert(want.end(), signing.begin(), signing.end());
    want.insert(want.end(), {"request uploadCert", "response uploadCert success=true"});
    want.insert(want.end(), signing.begin(), signing.end());
    want.insert(want.end(),
                {"response finish success=true", "request sign", "response sign success=false"});
    EXPECT_EQ(phases, want) << text;
    struct stat st {};
    ASSERT_EQ(::stat(agent.home.file(".quillasign/sinvoice.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(agent.home.file(".quillasign").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SinvoicePorts, BadInputGetsItsCodeAndTheConnectionStaysOpen) {
    start();
    agent.picker().reply(1, kPicked);
    auto ws = open(false, true);
    const std::string serial = "A1B2C3D";
    struct Case {
        std::string message;
        std::string code;
    };
    const std::vector<Case> before = {
        {R"({"token":"token","type":"getCert"})", "INVALID_REQUEST"},
        {R"({"token":"Token","type":"GETCERT"})", "UNSUPPORTED_COMMAND"},
        {R"({"token":"Token","type":"getCert")", "INVALID_REQUEST"},
        {R"([{"token":"Token","type":"getCert"}])", "INVALID_REQUEST"},
        {R"({"token":"Token","type":1})", "INVALID_REQUEST"},
        {R"({"token":"Token","type":"getCert","TYPE":"finish"})", "INVALID_REQUEST"},
        {R"({"TOKEN":"Token","Type":"nope","other":[1,{"a":2}]})", "UNSUPPORTED_COMMAND"},
    };
    for (const auto& c : before) {
        EXPECT_EQ(code(ws->askJson(c.message)), c.code) << c.message;
    }
    // A binary message.
    ws->frame(0x2, request("getCert"));
    auto f = ws->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(code(*parseJson(f->second)), "INVALID_REQUEST");
    EXPECT_EQ(agent.picker().runs(), 0);

    ASSERT_EQ(code(ws->askJson(request("getCert"))), "(none)");
    std::string many;
    for (int i = 0; i < 129; ++i) {
        many += i ? " YQ==" : "YQ==";
    }
    const std::vector<Case> sign = {
        {request("sign", many, serial), "VALUE_EMPTY"},
        {request("sign", "YQ==  Yg==", serial), "VALUE_EMPTY"},
        {request("sign", "YQ", serial), "VALUE_EMPTY"},
        {request("sign", "YR==", serial), "VALUE_EMPTY"},  // spare bits not zero
        {request("sign", "", serial), "VALUE_EMPTY"},
        {request("sign", "YQ=="), "INVALID_CERT_TO_SIGN"},  // no serial
        {request("sign", "YQ", ""), "VALUE_EMPTY"},         // the data is reported first
        {request("sign", "YQ==", "0A1B2C3D"), "INVALID_CERT_TO_SIGN"},
        {request("sign", "YQ==", "A1B2C3E"), "INVALID_CERT_TO_SIGN"},
    };
    size_t workerRuns = lineCount(timing());
    for (const auto& c : sign) {
        EXPECT_EQ(code(ws->askJson(c.message)), c.code) << c.message.substr(0, 120);
    }
    // Nothing reached the PIN window or the token.
    EXPECT_EQ(agent.prompt().runs(), 0);
    EXPECT_EQ(lineCount(timing()), workerRuns);

    // A message of exactly 2 MiB is read; one byte more closes the connection.
    std::string big = R"({"token":"Token","type":"finish","pad":")";
    big += std::string((2u << 20) - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 2u << 20);
    EXPECT_EQ(ws->ask(big), kNull);
    big.insert(big.size() - 2, "x");
    ws->text(big);
    auto closing = ws->next();
    EXPECT_TRUE(!closing || closing->first == 0x8) << closing->second.substr(0, 200);
    EXPECT_TRUE(closedWithin(ws->fd(), 10s));

    // A client that connects and never speaks is closed by the header limit,
    // on the plain and on the TLS port (both silent at once).
    auto plain = connectLoopback(8004), tls = connectLoopback(8006);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(tls);
    auto tlsClosed = std::async(std::launch::async, [&] { return closedWithin(tls.get(), 30s); });
    EXPECT_TRUE(closedWithin(plain.get(), 30s)) << 8004;
    EXPECT_TRUE(tlsClosed.get()) << 8006;
    // The agent runs on.
    EXPECT_EQ(open(true)->ask(request("finish")), kNull);
}

TEST_F(SinvoicePorts, OneRequestAtATimeAndThePollerKeepsOff) {
    start();
    const std::string serial = "A1B2C3D";
    agent.picker().reply(1, kPicked);
    agent.prompt().reply(1, kPin);
    std::string promptStarted = agent.prompt().fifo("started.1");
    std::string promptBlock = agent.prompt().fifo("block.1");

    auto first = open(false);
    ASSERT_EQ(code(first->askJson(request("getCert"))), "(none)");
    first->text(request("sign", "YQ==", serial));
    {
        std::ifstream started(promptStarted);  // the PIN window is open
        std::string l;
        ASSERT_TRUE(std::getline(started, l));
    }
    auto second = open(true);
    EXPECT_EQ(code(second->askJson(request("getCert"))), "SIGNING_IN_PROGRESS");
    EXPECT_EQ(code(second->askJson(request("sign", "YQ==", serial))), "SIGNING_IN_PROGRESS");
    EXPECT_EQ(second->ask(request("finish")), kNull);
    EXPECT_EQ(agent.picker().runs(), 1);
    {
        std::ofstream block(promptBlock);
        block << "go\n";
    }
    auto f = first->next();
    ASSERT_TRUE(f);
    auto reply = parseJson(f->second);
    ASSERT_TRUE(reply) << f->second;
    EXPECT_EQ(code(*reply), "(none)");
    auto sigs = splitBlank((*reply)["signValue"].get<std::string>());
    ASSERT_EQ(sigs.size(), 1u);
    verify("a", sigs[0]);

    // While the user is in the picker the status poller leaves the token alone,
    // also after a rescan is asked for; it refreshes once the request is over.
    agent.picker().reply(2, kPicked);
    std::string pickerStarted = agent.picker().fifo("started.2");
    std::string pickerBlock = agent.picker().fifo("block.2");
    second->text(request("getCert"));
    {
        std::ifstream started(pickerStarted);
        std::string l;
        ASSERT_TRUE(std::getline(started, l));
    }
    size_t runs = lineCount(timing());
    auto rescan = agent.call("POST", "/api/rescan-usb", {{"X-Quilla-Local", "1"}});
    ASSERT_EQ(rescan.status, 200) << rescan.body;
    std::this_thread::sleep_for(3s);  // longer than the poller's settle time and tick
    EXPECT_EQ(lineCount(timing()), runs) << readFile(timing());
    {
        std::ofstream block(pickerBlock);
        block << "go\n";
    }
    f = second->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(code(*parseJson(f->second)), "(none)");
    EXPECT_TRUE(eventually([&] { return lineCount(timing()) > runs; }));
}

TEST_F(SinvoicePorts, TheRealPickerUnderXvfb) {
    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    TempDir config;
    start({{"QUILLA_SINVOICE_PORTALS", kPortals},
           {"DISPLAY", xvfb.display()},
           {"GTK_THEME", "Adwaita"},
           {"NO_AT_BRIDGE", "1"},
           {"XDG_CONFIG_HOME", config.path()}});
    std::filesystem::copy_file(std::string(QUILLA_BIN_DIR) + "/../Helpers/IdentityChooser",
                               agent.picker().path(),
                               std::filesystem::copy_options::overwrite_existing);
    auto ws = open(true);
    // Acts on the window until the reply is there: a window that has just
    // been mapped on a loaded machine may not take the first key yet.
    auto replyAfter = [&](const std::function<bool()>& act) {
        auto replied = [&](int ms) {
            pollfd p{ws->fd(), POLLIN, 0};
            return ::poll(&p, 1, ms) == 1;
        };
        for (int i = 0; i < 30 && !replied(0); ++i) {
            if (xvfb.waitForWindow("QuillaSign - .*", i == 0 ? 60s : 2s)) {
                (void)act();  // the window may be gone by now
            }
            if (replied(1000)) {
                break;
            }
        }
        return ws->next();
    };
    ws->text(request("getCert"));
    auto f = replyAfter([&] { return xvfb.xdotool({"key", "--clearmodifiers", "Return"}); });
    ASSERT_TRUE(f) << agent.log();
    auto reply = parseJson(f->second);
    ASSERT_TRUE(reply) << f->second;
    EXPECT_EQ((*reply)["certRaw"], certRaw()) << f->second << "\n" << agent.log();
    EXPECT_EQ((*reply)["serial"], "A1B2C3D");

    // Closed without a choice: no token to sign with.
    ws->text(request("getCert"));
    f = replyAfter([&] { return xvfb.closeWindow("QuillaSign - .*"); });
    ASSERT_TRUE(f);
    EXPECT_EQ(code(*parseJson(f->second)), "NO_USB_TOKEN_TO_SIGN");
    // The agent's log is read by a thread of its own: it may lag the reply.
    EXPECT_TRUE(eventually([&] {
        return agent.log().find("[SINVOICE] getCert: ") != std::string::npos;
    })) << agent.log();
}

TEST_F(SinvoicePorts, WithoutTheLocalTlsFilesOnlyThePlainPortOpens) {
    // A folder where the local TLS files should be: nothing can be made there.
    writeFile(agent.home.file(".quillasign"), "not a folder");
    agent.start({.standIns = true});
    ASSERT_TRUE(eventually([&] { return connectLoopback(8004) ? true : false; }));
    EXPECT_TRUE(eventually([&] {
        std::string log = agent.log();
        size_t first = log.find("[SINVOICE] WSS unavailable: ");
        return first != std::string::npos &&
               log.find("[SINVOICE] WSS unavailable: ", first + 1) != std::string::npos;
    })) << agent.log();
    EXPECT_FALSE(connectLoopback(8006));
    RawWs ws(8004, false);
    ASSERT_EQ(ws.upgrade("127.0.0.1:8004", std::nullopt), 101);
    EXPECT_EQ(ws.ask(request("finish")), kNull);
    for (const char* a : {"127.0.0.1:8004", "[::1]:8004"}) {
        EXPECT_TRUE(agent.logShows(std::string("[SINVOICE] Listening ") + a + " TLS=false"));
    }
}

}  // namespace
}  // namespace quilla::test
