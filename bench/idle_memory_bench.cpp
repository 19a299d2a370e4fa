// The agent's memory after a burst of connections: the real agent
// (bin/oru-desktop beside this program, its own HOME and a SoftHSM token) on
// its fixed port, so run it in a network namespace of its own (bench/run-idle-
// memory does). Each round opens CONNECTIONS keep-alive connections to the
// local API at once, sends "GET /api/status" on every one, reads every whole
// reply (each compared byte for byte with the one curl got before timing),
// closes them all, and samples the agent's resident set (VmRSS of
// /proc/<pid>/status) every 250 ms for WAIT seconds. The peer is the agent
// itself before the first burst: its settled idle figure. Sizes are in MB of
// 1,000,000 bytes (the goal is 12 MB); the mapping lists are in KiB.
//   idle_memory_bench [ROUNDS [CONNECTIONS [WAIT]]]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "keepalive_load.hpp"
#include "platform/child_process.hpp"
#include "platform/own_executable.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 28765;
const std::string kRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\n\r\n";

constexpr double kGoalMB = 12.0;

// VmRSS of `pid` in MB (1,000,000 bytes), or -1 when the process is gone.
double residentMB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::strtod(line.c_str() + 6, nullptr) * 1024.0 / 1e6;  // VmRSS is in KiB
        }
    }
    return -1;
}

int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Threads:")) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// With QUILLA_BENCH_SMAPS set: the agent's largest resident mappings, for
// finding where the memory is.
void dumpMappings(pid_t pid, const char* when) {
    if (std::getenv("QUILLA_BENCH_SMAPS") == nullptr) {
        return;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, name, anonymousKind;
    std::map<std::string, long> kib, anonymous;
    std::map<std::string, int> anonymousCount;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < 16) {
            // "start-end perms offset dev inode [name]": the name is the sixth field.
            size_t fields = 0, at = 0;
            while (fields < 5 && (at = line.find(' ', at)) != std::string::npos) {
                ++fields;
                at = line.find_first_not_of(' ', at);
            }
            name = at == std::string::npos ? "[anonymous]" : line.substr(at);
            // Anonymous mappings told apart by size: thread stacks, arenas.
            unsigned long from = std::strtoul(line.c_str(), nullptr, 16);
            unsigned long to = std::strtoul(line.c_str() + line.find('-') + 1, nullptr, 16);
            anonymousKind = std::to_string((to - from) >> 10) + " KiB mappings";
        } else if (line.starts_with("Rss:")) {
            long rss = std::strtol(line.c_str() + 4, nullptr, 10);
            kib[name] += rss;
            if (name == "[anonymous]" && rss > 0) {
                anonymous[anonymousKind] += rss;
                ++anonymousCount[anonymousKind];
            }
        }
    }
    std::vector<std::pair<long, std::string>> rows;
    for (auto& [n, k] : kib) {
        rows.emplace_back(k, n);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  largest resident mappings %s:\n", when);
    for (size_t i = 0; i < rows.size() && i < 12; ++i) {
        std::printf("    %7ld KiB  %s\n", rows[i].first, rows[i].second.c_str());
    }
    rows.clear();
    for (auto& [n, k] : anonymous) {
        rows.emplace_back(k, n);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  of which anonymous:\n");
    for (size_t i = 0; i < rows.size() && i < 6; ++i) {
        std::printf("    %7ld KiB  in %d %s\n", rows[i].first, anonymousCount[rows[i].second],
                    rows[i].second.c_str());
    }
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    double wait = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 60.0;
    // This side holds every connection at once, too.
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // The agent inherits the limit and must hold them all too, beside its
    // own (about 60); below that it cannot hold the burst at once and the
    // figures would not be those of a burst.
    const rlim_t needed = static_cast<rlim_t>(connections) + 256;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < needed) {
        die(std::to_string(connections) + " connections need " + std::to_string(needed) +
            " open files on each side and the limit is " + std::to_string(files.rlim_cur) +
            " (raise the hard limit, e.g. ulimit -Hn " + std::to_string(needed) +
            ", or ask for fewer connections)");
    }

    auto binDir = executableDir();
    if (!binDir) {
        die("no folder of this program");
    }
    test::TempDir home;
    test::SoftHsmToken token;
    token.importIdentity(test::makeIdentity(token.dir(), "bench"), "a1b2");
    ChildOptions agent;
    agent.program = *binDir + "/oru-desktop";
    agent.env = std::vector<std::string>{"HOME=" + home.path(), "SOFTHSM2_CONF=" + token.confPath(),
                                         "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    agent.workingDir = home.path();
    auto child = ChildProcess::start(agent);
    if (!child) {
        die(child.error().text());
    }
    pid_t pid = child->pid();

    // The first scan's status, as curl reads it, is the reply every connection must get.
    std::string body;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        auto r = test::runCommand({"curl", "-sS", "http://127.0.0.1:28765/api/status"});
        if (r.exitCode == 0 && r.out.find("\"connected\":true") != std::string::npos) {
            body = r.out;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (body.empty()) {
        die("the agent did not report its token in time");
    }
    std::string expected;
    {
        bench::LoadClient c(kPort, nullptr);
        if (!c.ok() || !c.exchange(kRequest, expected) || !expected.ends_with("\r\n\r\n" + body)) {
            die("unexpected status reply: " + expected);
        }
    }
    // The settled idle figure: the agent after its start and first scan.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double idle = residentMB(pid);
    std::printf("agent idle before the first burst: %.2f MB (%d threads)\n", idle, threadsOf(pid));
    dumpMappings(pid, "before the first burst");
    std::printf("%d rounds: %d connections at once, then %.0f s idle, sampled every 250 ms\n",
                rounds, connections, wait);

    std::vector<double> peaks, afterWait, backUnder12;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::unique_ptr<bench::LoadClient>> open;
        open.reserve(static_cast<size_t>(connections));
        for (int i = 0; i < connections; ++i) {
            open.push_back(std::make_unique<bench::LoadClient>(kPort, nullptr));
            if (!open.back()->ok()) {
                die("connection " + std::to_string(i) + " refused");
            }
        }
        // Every connection holds its request and reply before any closes.
        std::string reply;
        for (auto& c : open) {
            if (!c->exchange(kRequest, reply) || reply != expected) {
                die("a burst reply was missing or wrong");
            }
        }
        double peak = residentMB(pid);
        int peakThreads = threadsOf(pid);
        open.clear();
        auto closed = Clock::now();
        double under = -1, last = peak;
        std::vector<std::pair<double, double>> marks;
        for (double t = 0.25; t <= wait + 1e-9; t += 0.25) {
            std::this_thread::sleep_until(closed + std::chrono::duration<double>(t));
            last = residentMB(pid);
            peak = std::max(peak, last);
            if (last < kGoalMB && under < 0) {
                under = t;
            }
            if (last >= kGoalMB) {
                under = -1;
            }
            for (double m : {1.0, 5.0, 10.0, 30.0, 60.0}) {
                if (std::abs(t - m) < 1e-9) {
                    marks.emplace_back(m, last);
                }
            }
        }
        std::printf("round %d: peak %.2f MB (%d threads); after", r + 1, peak, peakThreads);
        for (auto [t, v] : marks) {
            std::printf(" %.0fs %.2f", t, v);
        }
        char settled[32] = "never";
        if (under >= 0) {
            std::snprintf(settled, sizeof settled, "%.2f s", under);
        }
        std::printf(" MB; end %.2f MB (%d threads); under %.0f MB for good after %s\n", last,
                    threadsOf(pid), kGoalMB, settled);
        dumpMappings(pid, "after the wait");
        peaks.push_back(peak);
        afterWait.push_back(last);
        backUnder12.push_back(under);
    }
    auto p = bench::spreadOf(peaks), a = bench::spreadOf(afterWait);
    std::printf("peak during a burst      min %.2f  median %.2f  max %.2f MB\n", p.min, p.median,
                p.max);
    std::printf("after %.0f s idle          min %.2f  median %.2f  max %.2f MB\n", wait, a.min,
                a.median, a.max);
    std::printf("ratio of medians (after / idle before the first burst): %.2f\n", a.median / idle);
    child->kill();
    child->wait();
    return 0;
}
