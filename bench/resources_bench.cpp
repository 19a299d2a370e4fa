// The agent when descriptors and memory run short: the real agent
// (bin/oru-desktop beside this program, its own HOME and a SoftHSM token) on
// its fixed ports, with the open-files limit of the issue's case (1,024, soft
// and hard, through prlimit), so run it in a network namespace of its own
// (bench/run-resources does). Two measurements:
//  1. A portal on the eSigner port: connect, WebSocket handshake, the
//     certificate query CER_002 and its reply. Rounds alternate the portal
//     alone (the peer) and the portal after 1,100 WebSocket connections that
//     completed their handshake on that port and stay silent (ours). Every
//     certificate returned is compared, after the round, with the token's by
//     `openssl x509` fingerprints.
//  2. Ten MISA messages of 32 MiB at once (a "getversion" command whose JSON
//     carries 32 MiB in all), each on a connection of its own: the agent's
//     peak resident memory during them (VmHWM, reset before each round), and
//     how long after the last answer its resident memory stays under 30 MB,
//     sampled every 100 ms for 10 s. The peer is the agent's own idle figure
//     before the first round. Every reply is read by python3's JSON reader
//     after the round; a message refused by the memory budget must end with
//     close code 1009.
// Sizes are in MB of 1,000,000 bytes. A run that cannot go on says why on
// standard error and exits with status 1.
//   resources_bench [ROUNDS]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "platform/child_process.hpp"
#include "platform/own_executable.hpp"
#include "support/codec.hpp"
#include "support/fd.hpp"
#include "support/helpers.hpp"
#include "support/raw_http.hpp"
#include "support/softhsm.hpp"
#include "support/ws_test_client.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;
namespace t = quilla::test;

namespace {

constexpr size_t kAgentFiles = 1024;
constexpr int kSilent = 1100;
constexpr int kMessages = 10;
constexpr size_t kMessageBytes = 32u << 20;
constexpr uint16_t kESignerPort = 8768;
constexpr uint16_t kMISAPort = 11984;
constexpr double kPeakGoalMB = 400;
constexpr double kSettledGoalMB = 30;
constexpr auto kSettleWindow = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "resources_bench: %s\n", why.c_str());
    std::exit(1);
}

// A field of /proc/<pid>/status in MB (the kernel gives KiB), or -1.
double statusMB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::strtod(line.c_str() + std::strlen(field), nullptr) * 1024.0 / 1e6;
        }
    }
    return -1;
}

size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A WebSocket connection to the eSigner port that completed its handshake
// and then says nothing more.
UniqueFd silentWebSocket() {
    UniqueFd fd = t::connectLoopback(kESignerPort);
    if (!fd) {
        die("a silent connection was refused");
    }
    t::sendAll(fd.get(),
               "GET /plugin/sign HTTP/1.1\r\nHost: 127.0.0.1:8768\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string reply = t::readUntil(fd.get(), "\r\n\r\n", std::chrono::seconds(30));
    if (t::statusOf(reply) != 101) {
        die("a silent connection's handshake failed: " + reply.substr(0, 80));
    }
    return fd;
}

// One portal: connect, handshake, CER_002 and its reply. Returns the
// milliseconds taken and the certificate (Base64) it got.
std::pair<double, std::string> portal() {
    auto start = Clock::now();
    auto c = t::WsTestClient::connect(kESignerPort, "/plugin/sign", "127.0.0.1",
                                      std::chrono::seconds(60));
    if (!c) {
        die("the portal could not connect: " + c.error().text());
    }
    if (auto sent = (*c)->sendText(R"({"CODE":"CER_002"})"); !sent) {
        die("the portal's request: " + sent.error().text());
    }
    auto reply = (*c)->read(std::chrono::seconds(60));
    double ms = bench::ms(Clock::now() - start);
    if (!reply) {
        die("the portal got no reply: " + reply.error().text());
    }
    auto j = parseJson(reply->data);
    if (!j || j->value("SUCCESS", "") != "TRUE" || !(*j)["CERT"].is_string()) {
        die("the portal's reply: " + reply->data.substr(0, 200));
    }
    return {ms, (*j)["CERT"].get<std::string>()};
}

std::string fingerprint(const std::string& file, const char* form) {
    auto r = t::runCommand(
        {"openssl", "x509", "-inform", form, "-in", file, "-noout", "-fingerprint", "-sha256"});
    if (r.exitCode != 0) {
        die("openssl x509: " + r.err);
    }
    return r.out;
}

struct Burst {
    double peakMB = 0;
    double settledAfterS = -1;  // under the goal for good, from the last answer
    double at10sMB = 0;
    int served = 0;
    int refused = 0;
};

Burst misaBurst(pid_t pid, const std::string& checkDir, int round) {
    std::vector<std::string> messages;
    for (int i = 0; i < kMessages; ++i) {
        std::string head =
            R"({"action":"getversion","sessionId":"bench-)" + std::to_string(i) + R"(","data":")";
        std::string tail = "\"}";
        messages.push_back(head + std::string(kMessageBytes - head.size() - tail.size(), 'A') +
                           tail);
    }
    std::vector<std::string> replies(kMessages);
    std::vector<int> closeCodes(kMessages, 0);
    std::atomic<int> ready{0};
    resetPeak(pid);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMessages; ++i) {
        threads.emplace_back([&, i] {
            auto c = t::WsTestClient::connect(kMISAPort, "/plugin", "127.0.0.1",
                                              std::chrono::seconds(60));
            if (!c) {
                die("a MISA connection failed: " + c.error().text());
            }
            // All ten connected before any sends: the messages go at once.
            ++ready;
            while (ready < kMessages) {
                std::this_thread::yield();
            }
            (void)(*c)->sendText(messages[static_cast<size_t>(i)], std::chrono::seconds(120));
            auto reply = (*c)->read(std::chrono::seconds(120));
            if (reply) {
                replies[static_cast<size_t>(i)] = reply->data;
            } else {
                closeCodes[static_cast<size_t>(i)] = (*c)->closeCode();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto answered = Clock::now();
    Burst b;
    b.peakMB = statusMB(pid, "VmHWM:");
    double last = 0;
    for (auto at = answered + std::chrono::milliseconds(100); at <= answered + kSettleWindow;
         at += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(at);
        last = statusMB(pid, "VmRSS:");
        double t = std::chrono::duration<double>(at - answered).count();
        if (last < kSettledGoalMB && b.settledAfterS < 0) {
            b.settledAfterS = t;
        } else if (last >= kSettledGoalMB) {
            b.settledAfterS = -1;
        }
    }
    b.at10sMB = last;
    // Checked outside the timing: each reply by python3's JSON reader, each
    // refusal by its close code.
    std::string file = checkDir + "/replies-" + std::to_string(round);
    std::string lines;
    for (int i = 0; i < kMessages; ++i) {
        if (!replies[static_cast<size_t>(i)].empty()) {
            ++b.served;
            lines += replies[static_cast<size_t>(i)] + "\n";
        } else if (closeCodes[static_cast<size_t>(i)] == 1009) {
            ++b.refused;
        } else {
            die("message " + std::to_string(i) + " got neither a reply nor close code 1009 (" +
                std::to_string(closeCodes[static_cast<size_t>(i)]) + ")");
        }
    }
    t::writeFile(file, lines);
    auto check = t::runCommand(
        {"python3", "-c",
         "import json,sys\n"
         "n=0\n"
         "for line in open(sys.argv[1]):\n"
         "    r=json.loads(line); d=json.loads(r['data'])\n"
         "    assert r['code']=='00' and r['status'] is True and d['ProductName']=='MISA.KYSO'\n"
         "    n+=1\n"
         "print(n)",
         file});
    if (check.exitCode != 0 || std::atoi(check.out.c_str()) != b.served) {
        die("a MISA reply is not what getversion answers: " + check.err);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // This side holds every connection, too.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kSilent + 256) {
        die("the silent connections need " + std::to_string(kSilent + 256) +
            " open files here and the limit is " + std::to_string(files.rlim_cur));
    }
    auto binDir = executableDir();
    if (!binDir) {
        die("no folder of this program");
    }
    t::TempDir home;
    t::SoftHsmToken token;
    t::TestIdentity identity = t::makeIdentity(token.dir(), "bench");
    token.importIdentity(identity, "a1b2");
    ChildOptions agent;
    agent.program = "/usr/bin/prlimit";
    agent.args = {"--nofile=" + std::to_string(kAgentFiles) + ":" + std::to_string(kAgentFiles),
                  "--", *binDir + "/oru-desktop"};
    agent.env = std::vector<std::string>{"HOME=" + home.path(), "SOFTHSM2_CONF=" + token.confPath(),
                                         std::string("QUILLA_DLL_PATH=") + t::kSoftHsmModule,
                                         "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    agent.workingDir = home.path();
    agent.err = Stream::Null;
    auto child = ChildProcess::start(agent);
    if (!child) {
        die(child.error().text());
    }
    pid_t pid = child->pid();
    bool up = false;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
        auto r = t::runCommand({"curl", "-sS", "http://127.0.0.1:28765/api/status"});
        if (r.exitCode == 0 && r.out.find("\"connected\":true") != std::string::npos) {
            up = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!up) {
        die("the agent did not report its token in time");
    }
    std::string tokenPrint = fingerprint(identity.certPem, "PEM");
    std::printf("agent at an open-files limit of %zu; load %s", kAgentFiles,
                t::readFile("/proc/loadavg").c_str());

    // 1. A portal beside 1,100 silent WebSockets.
    size_t descriptorsBefore = openDescriptors(pid);
    std::vector<double> alone, beside;
    std::vector<std::string> certificates;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            bool withSilent = (r + turn) % 2 == 1;
            std::vector<UniqueFd> silent;
            if (withSilent) {
                for (int i = 0; i < kSilent; ++i) {
                    silent.push_back(silentWebSocket());
                }
            }
            auto [ms, cert] = portal();
            (withSilent ? beside : alone).push_back(ms);
            certificates.push_back(cert);
            if (withSilent) {
                // The next turn starts once the agent has closed these.
                silent.clear();
                auto until = Clock::now() + std::chrono::seconds(60);
                while (openDescriptors(pid) > descriptorsBefore + 16) {
                    if (Clock::now() > until) {
                        die("the agent kept the closed connections' descriptors");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        }
    }
    for (size_t i = 0; i < certificates.size(); ++i) {
        auto der = base64Decode(certificates[i]);
        if (!der) {
            die("a certificate is not Base64");
        }
        std::string file = home.file("portal-" + std::to_string(i) + ".der");
        t::writeFile(file, bytesToString(*der));
        if (fingerprint(file, "DER") != tokenPrint) {
            die("a portal got another certificate than the token's");
        }
    }
    auto a = bench::stats(alone), b = bench::stats(beside);
    std::printf("portal CER_002, %d rounds (connect, handshake, reply):\n", rounds);
    std::printf("  beside %d silent WebSockets  min %.1f  median %.1f  max %.1f ms\n", kSilent,
                b.min, b.median, b.max);
    std::printf("  alone                         min %.1f  median %.1f  max %.1f ms\n", a.min,
                a.median, a.max);
    std::printf("  ratio of medians (beside / alone): %.2f; goal: served within 1000 ms\n",
                b.median / a.median);

    // 2. Ten MISA messages of 32 MiB at once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double idle = statusMB(pid, "VmRSS:");
    std::printf("agent idle before the bursts: %.2f MB\n", idle);
    std::vector<double> peaks, settled, at10;
    for (int r = 0; r < rounds; ++r) {
        Burst burst = misaBurst(pid, home.path(), r);
        std::printf(
            "round %d: %d served, %d refused (1009); peak %.1f MB; under %.0f MB after "
            "%s; %.1f MB at 10 s\n",
            r + 1, burst.served, burst.refused, burst.peakMB, kSettledGoalMB,
            burst.settledAfterS < 0
                ? "never"
                : (std::to_string(burst.settledAfterS).substr(0, 4) + " s").c_str(),
            burst.at10sMB);
        peaks.push_back(burst.peakMB);
        settled.push_back(burst.settledAfterS < 0 ? 1e9 : burst.settledAfterS);
        at10.push_back(burst.at10sMB);
    }
    auto p = bench::stats(peaks), s = bench::stats(settled), m = bench::stats(at10);
    std::printf("ten 32 MiB MISA messages at once, %d rounds:\n", rounds);
    std::printf("  peak resident            min %.1f  median %.1f  max %.1f MB (goal under %.0f)\n",
                p.min, p.median, p.max, kPeakGoalMB);
    std::printf("  under %.0f MB for good after min %.1f  median %.1f  max %.1f s (goal 10)\n",
                kSettledGoalMB, s.min, s.median, s.max);
    std::printf("  resident 10 s after       min %.1f  median %.1f  max %.1f MB\n", m.min, m.median,
                m.max);
    std::printf("  ratio of medians (10 s after / idle): %.2f\n", m.median / idle);
    child->kill();
    child->wait();
    return 0;
}
