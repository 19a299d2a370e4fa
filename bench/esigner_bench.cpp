// The eSigner bridge, two measurements:
//  1. One ONLINE_SUBMIT_SIGNING_001 request of 100 raw items of 1 KiB as the
//     agent runs it (one PIN window played by a stand-in, the items signed on
//     a SoftHSM token through real token workers, every signature checked
//     before the reply) against 100 `pkcs11-tool --sign` runs over the same
//     items with the same key. Rounds alternate the two; every signature of
//     both is checked with `openssl dgst -verify` before the timings count.
//  2. The eSigner listener on the server kit holding 500 idle WebSocket
//     connections while one more connection asks for a signature: the
//     reply's time, and the process's threads and resident memory before and
//     while the connections are held.
// A run that cannot go on says why on standard error and exits with status 1:
// a failed step, an exception on any thread, too low a limit of open files for
// the idle connections, or a step that takes more than ten minutes. Figures
// go to standard output a line at a time, so those already measured stay
// there whatever happens later.
//   esigner_bench [ROUNDS]
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "bridges/common/pin_prompt.hpp"
#include "bridges/esigner/commands.hpp"
#include "bridges/esigner/listener.hpp"
#include "platform/process_setup.hpp"
#include "platform/prompt_tools.hpp"
#include "support/codec.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/signature_checks.hpp"
#include "support/softhsm.hpp"
#include "support/stand_in.hpp"
#include "support/worker_main.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quilla::bench::Stats;
using quilla::bench::stats;

using Clock = std::chrono::steady_clock;
using quilla::Json;
namespace t = quilla::test;

constexpr int kItems = 100;
constexpr size_t kItemBytes = 1024;
constexpr int kIdle = 500;
constexpr const char* kPin = "246810";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "Threads" and "VmRSS" (KiB) of /proc/self/status.
std::pair<long, long> threadsAndRss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long threads = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("Threads:")) {
            threads = std::atol(line.c_str() + 8);
        } else if (line.starts_with("VmRSS:")) {
            rss = std::atol(line.c_str() + 6);
        }
    }
    return {threads, rss};
}

// Leaves at once: the listener's and the clients' threads may still run, so
// no destructor or exit handler is run.
[[noreturn]] void die(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "esigner_bench: %s\n", why.c_str());
    std::_Exit(1);
}

[[noreturn]] void onTerminate() {
    std::string why = "terminated";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            why += std::string(": ") + x.what();
        } catch (...) {
            why += ": an unknown exception";
        }
    }
    die(why);
}

// Each step of the run gets ten minutes; a step that takes longer (a child or
// a connection that never answers) ends the run with its name. An alarm, not
// a thread, so the thread counts stay the process's own.
constexpr unsigned kStepSeconds = 600;
std::atomic<const char*> gStep{"setting up"};

void onAlarm(int) {
    // Only calls that are safe in a signal handler.
    const char* what = gStep.load();
    const char lead[] = "esigner_bench: ";
    const char tail[] = ": no result after 10 minutes\n";
    (void)!::write(STDERR_FILENO, lead, sizeof lead - 1);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, tail, sizeof tail - 1);
    ::_exit(1);
}

void step(const char* what) {
    gStep = what;
    ::alarm(kStepSeconds);
}

void startWatchdog() {
    struct sigaction sa {};
    sa.sa_handler = onAlarm;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    step("setting up");
}

}  // namespace

int main(int argc, char** argv) {
    t::runTokenWorkerIfAsked(argc, argv);
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set_terminate(onTerminate);
    // Each idle connection holds a descriptor on both sides, in this process.
    constexpr uint64_t kFilesNeeded = 2 * kIdle + 200;
    auto files = quilla::raiseOpenFilesLimit();
    if (!files) {
        die("the limit of open files: " + files.error().text());
    }
    if (*files < kFilesNeeded) {
        die("the idle connections need " + std::to_string(kFilesNeeded) +
            " open files and the limit is " + std::to_string(*files) +
            " (raise the hard limit, e.g. ulimit -Hn " + std::to_string(kFilesNeeded) + ")");
    }
    startWatchdog();

    t::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("QUILLA_DLL_PATH", t::kSoftHsmModule, 1);
    t::SoftHsmToken token("Quilla Bench", kPin);
    t::TestIdentity identity = t::makeIdentity(dir.path(), "signer");
    token.importIdentity(identity, "b1");
    token.activate();
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        die("setting up the SoftHSM token failed (see above)");
    }
    t::StandIn prompt("native-prompt");
    for (int n = 1; n <= rounds + 2; ++n) {
        prompt.reply(n, std::string("PIN:") + kPin + "\n");
    }
    quilla::setPromptToolsForTesting(quilla::PromptTools{{prompt.path()}, "/nonexistent"});
    auto svc = std::make_shared<quilla::TokenService>(t::kSoftHsmModule,
                                                      quilla::defaultTokenServiceHooks());
    svc->updateHardwareStatus();

    std::vector<std::string> items;
    std::string value;
    for (int i = 0; i < kItems; ++i) {
        std::string item(kItemBytes, static_cast<char>('a' + i % 26));
        item.replace(0, 8, std::to_string(10000000 + i));
        t::writeFile(dir.file("item" + std::to_string(i)), item);
        value += (i ? "," : "") + quilla::base64Encode(item);
        items.push_back(std::move(item));
    }
    const Json request = {{"CODE", "ONLINE_SUBMIT_SIGNING_001"}, {"BASE64_VALUE", value}};

    auto check = [&](int i, const quilla::Bytes& signature) {
        auto v =
            t::opensslVerify("sha256", items[static_cast<size_t>(i)], signature, identity.certPem);
        if (v.exitCode != 0) {
            die("openssl dgst -verify failed on item " + std::to_string(i) + ": " + v.err);
        }
    };
    auto ours = [&](bool verify) {
        auto start = Clock::now();
        Json reply = quilla::handleESignerRequest(request, *svc);
        double ms = msSince(start);
        if (reply["SUCCESS"] != "TRUE") {
            die("request failed: " + reply.dump());
        }
        if (verify) {
            std::string joined = reply["SIGNED_CONTENT"];
            size_t from = 0;
            for (int i = 0; i < kItems; ++i) {
                size_t comma = joined.find(',', from);
                check(i, *quilla::base64Decode(joined.substr(from, comma - from)));
                from = comma + 1;
            }
        }
        return ms;
    };
    auto peer = [&](bool verify) {
        auto start = Clock::now();
        for (int i = 0; i < kItems; ++i) {
            auto r = t::runCommand(
                {"pkcs11-tool", "--module", t::kSoftHsmModule, "--token-label", "Quilla Bench",
                 "--login", "--pin", kPin, "--sign", "--id", "b1", "--mechanism", "SHA256-RSA-PKCS",
                 "--input-file", dir.file("item" + std::to_string(i)), "--output-file",
                 dir.file("sig" + std::to_string(i))},
                "", {{"SOFTHSM2_CONF", token.confPath()}});
            if (r.exitCode != 0) {
                die("pkcs11-tool --sign failed: " + r.err);
            }
        }
        double ms = msSince(start);
        if (verify) {
            for (int i = 0; i < kItems; ++i) {
                check(i, quilla::stringToBytes(t::readFile(dir.file("sig" + std::to_string(i)))));
            }
        }
        return ms;
    };

    // Every output checked once, outside the timings.
    step("the agent's request, checked");
    ours(true);
    step("pkcs11-tool, checked");
    peer(true);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        step("the agent's request");
        a.push_back(ours(false));
        step("pkcs11-tool");
        b.push_back(peer(false));
    }
    Stats sa = stats(a), sb = stats(b);
    std::printf("%d raw items of %zu bytes, SHA-256, %d rounds\n", kItems, kItemBytes, rounds);
    std::printf("%-46s min %8.1f  median %8.1f  max %8.1f ms\n",
                "agent, one request (PIN stand-in, SoftHSM)", sa.min, sa.median, sa.max);
    std::printf("%-46s min %8.1f  median %8.1f  max %8.1f ms\n", "100 x pkcs11-tool --sign", sb.min,
                sb.median, sb.max);
    std::printf("ratio of medians (agent / pkcs11-tool): %.3f\n", sa.median / sb.median);

    // The listener with 500 idle connections (any free port: this is no test
    // namespace).
    step("the listener with idle connections");
    quilla::http::Server server(quilla::esignerServerOptions(), quilla::newESignerMux(svc));
    auto port = server.listen(quilla::http::ListenSpec::plain("127.0.0.1", {0}));
    if (!port) {
        die(port.error().text());
    }
    server.start();
    auto [threads0, rss0] = threadsAndRss();
    std::vector<std::unique_ptr<t::WsTestClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
        auto c = t::WsTestClient::connect(*port);
        if (!c) {
            die("connection " + std::to_string(i) + ": " + c.error().text());
        }
        idle.push_back(std::move(*c));
    }
    auto [threads1, rss1] = threadsAndRss();
    auto c = t::WsTestClient::connect(*port);
    if (!c) {
        die(c.error().text());
    }
    Json one = {{"CODE", "CER_001"}, {"BASE64_VALUE", quilla::base64Encode(items[0])}};
    auto start = Clock::now();
    if (!(*c)->sendText(quilla::writeJsonCompact(one))) {
        die("send failed");
    }
    auto reply = (*c)->read();
    double replyMs = msSince(start);
    auto parsed = reply ? quilla::parseJson(reply->data)
                        : quilla::Result<Json>(std::unexpected(reply.error()));
    if (!parsed || (*parsed)["SUCCESS"] != "TRUE") {
        die("signing beside the idle connections failed");
    }
    auto v = t::opensslVerify("sha1", items[0],
                              *quilla::base64Decode((*parsed)["SIGNED_CONTENT"].get<std::string>()),
                              identity.certPem);
    if (v.exitCode != 0) {
        die("openssl dgst -verify failed: " + v.err);
    }
    std::printf(
        "%d idle WebSocket connections: threads %ld -> %ld, resident memory %ld -> %ld KiB "
        "(%.1f KiB per connection, client side included)\n",
        kIdle, threads0, threads1, rss0, rss1, static_cast<double>(rss1 - rss0) / kIdle);
    std::printf("CER_001 beside them (PIN stand-in, SoftHSM): %.1f ms, connections served %zu\n",
                replyMs, server.activeConnections());
    step("closing the connections");
    idle.clear();
    server.stop();
    quilla::waitForDetachedAlerts();
    std::fflush(nullptr);
    std::_Exit(0);
}
