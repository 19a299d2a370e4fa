// Status replies per second on the local API, with keep-alive: the agent's
// own route table and server options (buildLocalRouter, localAPIOptions) on a
// free port of 127.0.0.1, its token service after one scan of a SoftHSM token
// holding a key and its certificate, and the load client of
// bench/keepalive_load.hpp (CONNECTIONS threads, one keep-alive connection
// each). Each round times, one after the other on the same server:
//   /api/status     the agent's status route (the encoded status cached per
//                   status revision);
//   /bench/rebuilt  the same status built and encoded for every request, as
//                   the route did before the cache;
//   /bench/static   a reply of the same bytes prepared once, the server kit's
//                   own ceiling for a reply of this size (the peer).
// Before timing, curl checks that /api/status gives the encoding of the
// service's status; during timing every reply (status line, headers, body)
// of the three must equal those bytes.
//   local_status_bench [ROUNDS [SECONDS [CONNECTIONS]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keepalive_load.hpp"
#include "platform/child_process.hpp"
#include "service/local_api.hpp"
#include "support/heap_trim.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/softhsm.hpp"
#include "token/globals.hpp"
#include "token/services.hpp"
#include "token/token_worker.hpp"

using namespace quilla;

namespace {

// A port of 127.0.0.1 that was free a moment ago (the Host guard needs the
// port before the server opens it).
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("free port");
        std::exit(1);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string requestFor(std::string_view path, uint16_t port) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    // The token service scans through token workers: this program again.
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        runTokenWorker();
    }
    // As the agent does at start (support/heap_trim.hpp).
    limitHeapArenas();
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;
    int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;

    test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    test::SoftHsmToken token;
    token.importIdentity(test::makeIdentity(token.dir(), "bench"), "a1b2");
    token.activate();
    globalTokenSvc =
        std::make_shared<TokenService>(test::kSoftHsmModule, defaultTokenServiceHooks());
    if (!globalTokenSvc->updateHardwareStatus() || !globalTokenSvc->GetStatus().Connected) {
        std::fprintf(stderr, "the token service found no token\n");
        return 1;
    }
    const std::string body = writeJson(toJson(globalTokenSvc->GetStatus()));

    uint16_t port = freePort();
    http::Router router = buildLocalRouter();
    router.handle("/bench/rebuilt", [](const http::Request&, http::Response& res) {
        res.set("Content-Type", "application/json");
        res.set("Access-Control-Allow-Origin", "*");
        res.body = writeJson(toJson(globalTokenSvc->GetStatus()));
    });
    router.handle("/bench/static", [&body](const http::Request&, http::Response& res) {
        res.set("Content-Type", "application/json");
        res.set("Access-Control-Allow-Origin", "*");
        res.body = body;
    });
    http::Server server(localAPIOptions(port), std::move(router));
    if (auto bound = server.listen(http::ListenSpec::plain("127.0.0.1", {port})); !bound) {
        std::fprintf(stderr, "%s\n", bound.error().text().c_str());
        return 1;
    }
    server.start();

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    auto curl = test::runCommand({"curl", "-sS", url});
    if (curl.exitCode != 0 || curl.out != body) {
        std::fprintf(stderr, "curl %s: %s%s\n", url.c_str(), curl.out.c_str(), curl.err.c_str());
        return 1;
    }
    struct Case {
        const char* name;
        std::string request;
        std::vector<double> rates;
    };
    std::vector<Case> cases = {{"/api/status (cached)", requestFor("/api/status", port), {}},
                               {"rebuilt per request", requestFor("/bench/rebuilt", port), {}},
                               {"static reply (peer)", requestFor("/bench/static", port), {}}};
    std::string expected;
    for (const auto& c : cases) {
        bench::LoadClient client(port, nullptr);
        std::string reply;
        if (!client.ok() || !client.exchange(c.request, reply) ||
            !reply.starts_with("HTTP/1.1 200 ") || !reply.ends_with("\r\n\r\n" + body) ||
            (!expected.empty() && reply != expected)) {
            std::fprintf(stderr, "%s: unexpected reply:\n%s\n", c.name, reply.c_str());
            return 1;
        }
        expected = reply;
    }

    for (int r = 0; r < rounds; ++r) {
        for (auto& c : cases) {
            c.rates.push_back(
                bench::repliesPerSecond(port, nullptr, c.request, expected, connections, seconds));
        }
    }
    std::printf(
        "local API status replies per second, %d keep-alive connections, %d rounds of "
        "%.1f s, reply of %zu bytes (body %zu)\n",
        connections, rounds, seconds, expected.size(), body.size());
    std::vector<bench::Spread> s;
    for (const auto& c : cases) {
        s.push_back(bench::spreadOf(c.rates));
        std::printf("%-22s min %9.0f  median %9.0f  max %9.0f\n", c.name, s.back().min,
                    s.back().median, s.back().max);
    }
    std::printf("ratio of medians: cached / static %.2f, cached / rebuilt %.2f\n",
                s[0].median / s[2].median, s[0].median / s[1].median);
    server.stop();
    std::fflush(nullptr);
    // The service's reader and the server's threads are not torn down.
    std::_Exit(0);
}
