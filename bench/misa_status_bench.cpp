// Status replies per second on one MISA port, plain HTTP and TLS chosen by the
// first byte, with keep-alive: the agent's MISA routes and server settings on
// a free port of 127.0.0.1, and a small load client of CONNECTIONS threads,
// each one keep-alive connection sending "GET /" and reading the reply,
// for SECONDS per round. Rounds alternate plain and TLS. Before timing, curl
// (with the local root) checks the reply on both; during timing every reply's
// whole reply (status line, headers and body) is compared with the expected bytes.
//   misa_status_bench [ROUNDS [SECONDS [CONNECTIONS]]]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridges/misa/listener.hpp"
#include "keepalive_load.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"

namespace {

const std::string kBody =
    "{\"Version\":\"11.2.4.6\",\"code\":\"00\",\"data\":\"MISA KYSO Emulation Service is "
    "Running on macOS\",\"status\":true}\n";
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The whole reply to kRequest on `port`, checked to be a 200 with kBody, as
// every reply of the timed rounds must then be byte for byte.
std::string expectedReply(uint16_t port, SSL_CTX* tls) {
    quilla::bench::LoadClient c(port, tls);
    std::string reply;
    if (!c.ok() || !c.exchange(kRequest, reply) || !reply.starts_with("HTTP/1.1 200 ") ||
        !reply.ends_with("\r\n\r\n" + kBody)) {
        std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
        std::exit(1);
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;
    int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;

    quilla::test::TempDir dir;
    auto tls = quilla::loadLocalTLS(dir.file("tls"));
    auto context = tls ? tls->serverContext()
                       : quilla::Result<boost::asio::ssl::context>(std::unexpected(tls.error()));
    if (!context) {
        std::fprintf(stderr, "TLS: %s\n", context.error().text().c_str());
        return 1;
    }
    auto svc = std::make_shared<quilla::TokenService>("", quilla::defaultTokenServiceHooks());
    quilla::http::Server server(quilla::misaServerOptions(), quilla::misaRoutes(svc));
    auto port = server.listen(quilla::http::ListenSpec::sniffed(
        "127.0.0.1", {0}, std::make_shared<boost::asio::ssl::context>(std::move(*context))));
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().text().c_str());
        return 1;
    }
    server.start();
    std::string root = dir.file("tls/root_ca.crt");
    std::string p = std::to_string(*port);
    for (std::string url : {"http://127.0.0.1:" + p + "/", "https://localhost:" + p + "/"}) {
        auto r = quilla::test::runCommand(
            {"curl", "-sS", "--cacert", root, "--resolve", "localhost:" + p + ":127.0.0.1", url});
        if (r.exitCode != 0 || r.out != kBody) {
            std::fprintf(stderr, "curl %s: %s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
            return 1;
        }
    }

    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client, root.c_str(), nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    const std::string plainReply = expectedReply(*port, nullptr);
    const std::string tlsReply = expectedReply(*port, client);
    std::vector<double> plain, secure;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(quilla::bench::repliesPerSecond(*port, nullptr, kRequest, plainReply,
                                                        connections, seconds));
        secure.push_back(quilla::bench::repliesPerSecond(*port, client, kRequest, tlsReply,
                                                         connections, seconds));
    }
    SSL_CTX_free(client);
    auto a = quilla::bench::spreadOf(plain), b = quilla::bench::spreadOf(secure);
    std::printf(
        "status replies per second, one port, %d keep-alive connections, %d rounds of %.1f s\n",
        connections, rounds, seconds);
    std::printf("%-8s min %9.0f  median %9.0f  max %9.0f\n", "plain", a.min, a.median, a.max);
    std::printf("%-8s min %9.0f  median %9.0f  max %9.0f\n", "TLS", b.min, b.median, b.max);
    std::printf("ratio of medians (TLS / plain): %.2f\n", b.median / a.median);
    server.stop();
    return 0;
}
