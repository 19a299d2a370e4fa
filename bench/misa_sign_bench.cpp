// The MISA bridge's XML signing, two ways:
//  - one "signxml" request with ten invoices of about 100 KiB, as the agent
//    runs it (the active certificate set, one PIN window played by a
//    stand-in, ten e-invoice signatures made on a SoftHSM token through real
//    token workers, the KYSO reply), against ten `xmlsec1 --sign` runs on the
//    same invoices with the same key as a file;
//  - REQUESTS requests of one invoice of about 1 KiB each, over wss:// to the
//    agent's MISA routes on a free port (its server settings, TLS by the first
//    byte, the local TLS root) from a plain Boost.Beast client (no socket
//    options of its own, messages cut into frames as Beast does by default),
//    against the same request handed to the command handler directly: the
//    latency of each request (its reply of about 18 KiB is several TLS
//    records), and what the port adds. A reply that waits for the client's
//    delayed ACK shows as a request of 40 ms or more over the others.
// Rounds alternate the two of each part; every output is checked with
// `xmlsec1 --verify` (the ten-invoice part before the timings count, the
// one-invoice part every reply).
//   misa_sign_bench [ROUNDS [REQUESTS]]
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "bridges/common/pin_prompt.hpp"
#include "bridges/misa/commands.hpp"
#include "bridges/misa/listener.hpp"
#include "platform/prompt_tools.hpp"
#include "support/codec.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/softhsm.hpp"
#include "support/stand_in.hpp"
#include "support/worker_main.hpp"

namespace {

using quilla::bench::Stats;
using quilla::bench::stats;

using Clock = std::chrono::steady_clock;
using quilla::Json;

constexpr size_t kInvoiceBytes = 100 * 1024;
constexpr int kInvoices = 10;
constexpr size_t kSmallInvoiceBytes = 1024;

std::string invoice(int number, const std::string& seller, size_t size = kInvoiceBytes) {
    std::string id = "K25TAA-" + std::to_string(number);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon><DLHDon Id=\"" + id +
                      "\"><TTChung><PBan>2.0.1</PBan><SHDon>" + std::to_string(number) +
                      "</SHDon></TTChung><NDHDon><DSHHDVu>\n";
    std::string tail =
        "</DSHHDVu></NDHDon></DLHDon><DSCKS><NBan>" + seller + "</NBan><NMua /></DSCKS></HDon>\n";
    for (int i = 1; doc.size() + tail.size() < size; ++i) {
        std::string n = std::to_string(i);
        doc += "  <HHDVu><STT>" + n + "</STT><THHDVu>B\xC3\xBAt bi &amp; v\xE1\xBB\x9F " + n +
               "</THHDVu><SLuong>10</SLuong><DGia>5000</DGia><ThTien>50000</ThTien></HHDVu>\n";
    }
    return doc + tail;
}

std::string xmlsecTemplate(int number) {
    return "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
           "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
           "<Reference URI=\"#K25TAA-" +
           std::to_string(number) +
           "\"><Transforms><Transform "
           "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
           "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/>"
           "</Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/>"
           "</X509Data></KeyInfo></Signature>";
}

bool verify(const std::string& path, const std::string& cert) {
    auto r = quilla::test::runCommand(
        {"xmlsec1", "--verify", "--pubkey-cert-pem", cert, "--id-attr:Id", "DLHDon", path});
    if (r.exitCode != 0) {
        std::fprintf(stderr, "xmlsec1 --verify %s failed:\n%s\n", path.c_str(), r.err.c_str());
    }
    return r.exitCode == 0;
}

namespace asio = boost::asio;
namespace beast = boost::beast;

// A WebSocket client over TLS as a page's would be: Beast's defaults.
class WssClient {
  public:
    WssClient(uint16_t port, const std::string& root)
        : ctx_(asio::ssl::context::tls_client), ws_(io_, ctx_) {
        ctx_.load_verify_file(root);
        ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
        ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
        SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
        beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.handshake("localhost:" + std::to_string(port), "/");
    }
    ~WssClient() {
        beast::error_code ignored;
        ws_.close(beast::websocket::close_code::normal, ignored);
    }
    std::string exchange(const std::string& message) {
        ws_.text(true);
        ws_.write(asio::buffer(message));
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

  private:
    asio::io_context io_;
    asio::ssl::context ctx_;
    beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws_;
};

}  // namespace

int main(int argc, char** argv) {
    quilla::test::runTokenWorkerIfAsked(argc, argv);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int requests = argc > 2 ? std::max(2, std::atoi(argv[2])) : 30;
    namespace t = quilla::test;

    t::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("QUILLA_DLL_PATH", t::kSoftHsmModule, 1);
    t::SoftHsmToken token("Quilla Bench", "246810");
    t::TestIdentity identity = t::makeIdentity(dir.path(), "signer");
    token.importIdentity(identity, "b1");
    token.activate();
    t::StandIn prompt("native-prompt");
    for (int n = 1; n <= rounds + 1 + 2 * requests + 2; ++n) {
        prompt.reply(n, "PIN:246810\n");
    }
    quilla::setPromptToolsForTesting(quilla::PromptTools{{prompt.path()}, "/nonexistent"});
    auto svc = std::make_shared<quilla::TokenService>(t::kSoftHsmModule,
                                                      quilla::defaultTokenServiceHooks());
    svc->updateHardwareStatus();

    Json files = Json::array();
    for (int i = 0; i < kInvoices; ++i) {
        t::writeFile(dir.file("in" + std::to_string(i) + ".xml"), invoice(i, ""));
        t::writeFile(dir.file("tpl" + std::to_string(i) + ".xml"), invoice(i, xmlsecTemplate(i)));
        files.push_back({{"data", quilla::base64Encode(invoice(i, ""))},
                         {"name", "hd" + std::to_string(i) + ".xml"}});
    }
    Json request = {{"action", "signxml"}, {"files", files}, {"taxcode", "0101234567"}};

    auto ours = [&](bool check) {
        auto start = Clock::now();
        Json reply = quilla::handleMISACommandMac(request, *svc);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (reply["status"] != true) {
            std::fprintf(stderr, "signxml failed: %s\n", reply.dump().c_str());
            std::exit(1);
        }
        if (check) {
            auto payload = quilla::parseJson(reply["data"].get<std::string>());
            for (const auto& f : (*payload)["files"]) {
                t::writeFile(dir.file("ours.xml"), f["text"].get<std::string>());
                if (!verify(dir.file("ours.xml"), identity.certPem)) {
                    std::exit(1);
                }
            }
        }
        return ms;
    };
    auto peer = [&](bool check) {
        auto start = Clock::now();
        for (int i = 0; i < kInvoices; ++i) {
            std::string out = dir.file("peer" + std::to_string(i) + ".xml");
            auto r =
                t::runCommand({"xmlsec1", "--sign", "--privkey-pem",
                               identity.keyPem + "," + identity.certPem, "--id-attr:Id", "DLHDon",
                               "--output", out, dir.file("tpl" + std::to_string(i) + ".xml")});
            if (r.exitCode != 0) {
                std::fprintf(stderr, "xmlsec1 --sign failed: %s\n", r.err.c_str());
                std::exit(1);
            }
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (check) {
            for (int i = 0; i < kInvoices; ++i) {
                if (!verify(dir.file("peer" + std::to_string(i) + ".xml"), identity.certPem)) {
                    std::exit(1);
                }
            }
        }
        return ms;
    };

    // Every output checked once, outside the timings.
    ours(true);
    peer(true);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(ours(false));
        b.push_back(peer(false));
    }
    Stats sa = stats(a), sb = stats(b);
    std::printf("signxml, %d invoices of %zu KiB, %d rounds\n", kInvoices, kInvoiceBytes / 1024,
                rounds);
    std::printf("%-44s min %8.1f  median %8.1f  max %8.1f ms\n",
                "agent signxml (PIN stand-in, SoftHSM)", sa.min, sa.median, sa.max);
    std::printf("%-44s min %8.1f  median %8.1f  max %8.1f ms\n", "10 x xmlsec1 --sign (key file)",
                sb.min, sb.median, sb.max);
    std::printf("ratio of medians (agent / xmlsec1): %.2f\n\n", sa.median / sb.median);
    std::fflush(stdout);

    // One invoice per request over wss://, against the handler alone.
    auto tls = quilla::loadLocalTLS(dir.file("tls"));
    auto context = tls ? tls->serverContext()
                       : quilla::Result<asio::ssl::context>(std::unexpected(tls.error()));
    if (!context) {
        std::fprintf(stderr, "TLS: %s\n", context.error().text().c_str());
        return 1;
    }
    quilla::http::Server server(quilla::misaServerOptions(), quilla::misaRoutes(svc));
    auto port = server.listen(quilla::http::ListenSpec::sniffed(
        "127.0.0.1", {0}, std::make_shared<asio::ssl::context>(std::move(*context))));
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().text().c_str());
        return 1;
    }
    server.start();
    std::string small = invoice(1, "", kSmallInvoiceBytes);
    Json one = {
        {"action", "signXml"},
        {"sessionId", "bench"},
        {"files", Json::array({{{"data", quilla::base64Encode(small)}, {"name", "hd.xml"}}})},
        {"taxcode", "0101234567"}};
    std::string message = quilla::writeJsonCompact(one);
    auto checked = [&](const Json& reply) {
        quilla::Result<Json> payload = quilla::fail("no data");
        if (reply.is_object() && reply.value("status", false) && reply["data"].is_string()) {
            payload = quilla::parseJson(reply["data"].get<std::string>());
        }
        if (!payload || (*payload)["files"].size() != 1) {
            std::fprintf(stderr, "signXml failed: %s\n", reply.dump().substr(0, 400).c_str());
            std::exit(1);
        }
        std::string text = (*payload)["files"][0]["text"];
        t::writeFile(dir.file("one.xml"), text);
        if (!verify(dir.file("one.xml"), identity.certPem)) {
            std::exit(1);
        }
    };
    WssClient client(*port, dir.file("tls/root_ca.crt"));
    size_t replyBytes = 0;
    std::vector<double> overWss, direct;
    for (int r = 0; r < requests + 1; ++r) {  // the first of each warms up
        auto start = Clock::now();
        std::string text = client.exchange(message);
        double wssMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        replyBytes = text.size();
        start = Clock::now();
        Json reply = quilla::handleMISACommandMac(one, *svc);
        double directMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto parsed = quilla::parseJson(text);
        checked(parsed ? *parsed : Json());
        checked(reply);
        if (r > 0) {
            overWss.push_back(wssMs);
            direct.push_back(directMs);
        }
    }
    server.stop();
    Stats w = stats(overWss), d = stats(direct);
    int over = static_cast<int>(std::count_if(overWss.begin(), overWss.end(),
                                              [&](double v) { return v > 1.5 * w.median; }));
    std::printf("signXml, one invoice of %zu bytes per request (reply %zu bytes), %d requests\n",
                small.size(), replyBytes, requests);
    std::printf("%-44s min %8.1f  median %8.1f  max %8.1f ms\n", "over wss:// (Beast client)",
                w.min, w.median, w.max);
    std::printf("%-44s min %8.1f  median %8.1f  max %8.1f ms\n", "the handler alone", d.min,
                d.median, d.max);
    std::printf("requests over wss:// above 1.5 x their median: %d (max / median %.2f)\n", over,
                w.max / w.median);
    std::printf("what the port adds (difference of medians): %.1f ms\n", w.median - d.median);
    std::printf("each request over wss://, ms:");
    for (double v : overWss) {
        std::printf(" %.1f", v);
    }
    std::printf("\n");
    quilla::waitForDetachedAlerts();
    return 0;
}
