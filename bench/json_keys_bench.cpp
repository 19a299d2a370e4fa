// One JSON message of 300,000 distinct short keys (4 MiB) at every entry
// point of the real agent that reads JSON of that size: the eSigner, MISA
// (WebSocket and HTTP) and VNPT-CA bridges, the local API's file route, and
// the hub's messages to the hub client and to the token host; the S-Invoice
// port with the same keys cut to its 2 MiB. Each message carries a request
// that needs no token (a version query, a file request without a file, a
// "finish"), so what is measured is reading it. The agent's CPU time (user
// and system, all its threads) is read through its process CPU clock before
// the message goes and after its reply has come; the hub's messages get no
// reply, so a message that does (a ping to the host, an error line in the
// client's log) follows each on the same connection. This machine is its own
// token host; the agent is online only while the hub client's entry is
// measured.
//
// The peer: the S-Invoice bridge's reader (parseSinvoiceRequest, which keeps
// five keys and builds nothing) on the same 4 MiB in this process, timed by
// this thread's CPU clock, in the same rounds. Before timing, python3's json
// module checks the message (one object, 300,000 distinct keys, under 4 MiB)
// and every reply is compared with the one expected. Run it in a network
// namespace of its own (bench/run-json-keys does): the agent's ports are fixed.
//   json_keys_bench [ROUNDS]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "bridges/sinvoice/commands.hpp"
#include "support/agent.hpp"
#include "support/fake_hub.hpp"
#include "support/ws_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using quilla::Json;
namespace t = quilla::test;

constexpr size_t kKeys = 300000;
// Just under the eSigner's and the hub client's message limit, and the S-Invoice port's.
constexpr size_t kLimit = (4u << 20) - 16;
constexpr size_t kSinvoiceLimit = (2u << 20) - 16;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "json_keys_bench: %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// An object that opens with `head` (its own members, without braces), then
// `keys` members "kNNNNNN":N, then a padding member to `size` bytes.
std::string message(const std::string& head, size_t keys, size_t size) {
    std::string out = "{" + head;
    out.reserve(size);
    char member[32];
    for (size_t i = 0; i < keys; ++i) {
        int n = std::snprintf(member, sizeof member, ",\"k%06zu\":%zu", i, i % 10);
        out.append(member, static_cast<size_t>(n));
    }
    const std::string pad = ",\"pad\":\"\"}";
    if (out.size() + pad.size() > size) {
        die("the keys alone are over the size");
    }
    out += ",\"pad\":\"";
    out.append(size - out.size() - 2, 'x');
    return out + "\"}";
}

void checkWithPython(const std::string& text, size_t keys, size_t limit) {
    t::TempDir dir;
    t::writeFile(dir.file("m.json"), text);
    auto r = t::runCommand({"python3", "-c",
                            "import json,sys\n"
                            "pairs=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
                            "names=[k for k,_ in pairs]\n"
                            "assert len(names)==len(set(names)),'repeated keys'\n"
                            "print(len(names))",
                            dir.file("m.json")});
    if (r.exitCode != 0 || std::stoul(r.out) < keys || text.size() > limit) {
        die("python3 refuses the message: " + r.out + r.err);
    }
}

// The agent's CPU time in milliseconds, every thread, living or ended.
double cpuMs(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        die("cannot read the agent's CPU clock");
    }
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The part of it spent in the kernel (page faults, reads and writes), from
// /proc/<pid>/stat: clock ticks, so only its median is worth reading.
double systemMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 15 is stime
    }
    return std::stod(field) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Entry {
    std::string name;
    std::string text;
    // Sends the text and waits for the reply that follows it; false when the
    // reply is not the one expected.
    std::function<bool(const std::string&, int round)> run;
    std::vector<double> samples{};
    bool online = false;  // measured in online mode
    std::vector<double> wall{};
    std::vector<double> system{};
};

std::function<bool(const std::string&, int)> overWebSocket(
    std::unique_ptr<t::WsTestClient>& ws, std::function<bool(const Json&)> expected) {
    return [&ws, expected](const std::string& text, int) {
        if (!ws->sendText(text)) {
            return false;
        }
        auto reply = ws->read(300s);
        auto j = reply ? quilla::parseJson(reply->data) : quilla::Result<Json>();
        return j && expected(*j);
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    t::FakeHub hub;
    hub.addUser({.username = "ketoan", .password = "mat-khau-9", .role = "admin"});
    t::AgentProcess agent;
    agent.start({.standIns = true, .env = {{"QUILLA_HUB_URL", hub.baseURL()}}});
    agent.waitForScan();
    const pid_t pid = agent.process().pid();

    // The token host and the hub client: this machine chooses its own host.
    const quilla::http::Headers page = {{"Origin", "http://127.0.0.1:28765"},
                                        {"Content-Type", "application/json"}};
    const std::string token = hub.tokenFor("ketoan");
    agent.call("POST", "/api/register-host", page, Json{{"token", token}}.dump());
    if (!hub.waitUntil([&] { return hub.registeredHosts().size() == 1; }, 60s)) {
        die("the token host did not register");
    }
    const std::string hostID = *hub.registeredHosts().begin();
    // Online for the hub client's entry only: the agent then refreshes the
    // remote certificates now and then (a worker on this same machine, the
    // token host), which would land in the other entries' figures. Each
    // switch waits until the hub has relayed nothing for a second.
    auto settle = [&] {
        for (size_t seen = SIZE_MAX; seen != hub.clientMessages().size();) {
            seen = hub.clientMessages().size();
            std::this_thread::sleep_for(1s);
        }
    };
    auto online = [&](bool on) {
        Json body = on ? Json{{"mode", "online"}, {"hostId", hostID}, {"token", token}}
                       : Json{{"mode", "local"}};
        agent.call("POST", "/api/sign-mode", page, body.dump());
        if (!hub.waitUntil([&] { return hub.openClients() == (on ? 1 : 0); }, 60s)) {
            die("the hub client did not follow the mode switch");
        }
        settle();
    };

    auto esigner = t::WsTestClient::connect(8768, "/plugin/sign");
    auto misa = t::WsTestClient::connect(11984, "/plugin");
    auto vnpt = t::WsTestClient::connect(19201, "/plugin");
    auto sinvoice = t::WsTestClient::connect(8004, "/");
    if (!esigner || !misa || !vnpt || !sinvoice) {
        die("a bridge does not answer");
    }

    std::vector<Entry> entries;
    entries.push_back({"eSigner (ws 8768)", message("\"CODE\":\"check_version\"", kKeys, kLimit),
                       overWebSocket(*esigner, [](const Json& j) {
                           return j.value("CODE", "") == "CHECK_VERSION" &&
                                  j.value("SUCCESS", "") == "TRUE";
                       })});
    entries.push_back({"MISA (ws 11984)", message("\"action\":\"getRawVersion\"", kKeys, kLimit),
                       overWebSocket(*misa, [](const Json& j) {
                           return j.value("code", "") == "00" && j.value("data", "") == "11.2.4.6";
                       })});
    entries.push_back({"MISA (http 11984)", message("\"action\":\"getRawVersion\"", kKeys, kLimit),
                       [&](const std::string& text, int) {
                           auto r = agent.call("POST", "http://127.0.0.1:11984/api/SignMulti",
                                               {{"Content-Type", "application/json"}}, text);
                           auto j = quilla::parseJson(r.body);
                           return r.status == 200 && j && j->value("data", "") == "11.2.4.6";
                       }});
    entries.push_back({"VNPT-CA (ws 19201)", message("\"FUNC_ID\":\"getversion\"", kKeys, kLimit),
                       overWebSocket(*vnpt, [](const Json& j) {
                           return j.value("code", 0) == 1 && j.value("data", "") == "1.0.4.6";
                       })});
    entries.push_back({"local API (/api/sign-file)", message("\"fileName\":\"\"", kKeys, kLimit),
                       [&](const std::string& text, int) {
                           auto r = agent.call(
                               "POST", "/api/sign-file",
                               {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}},
                               text);
                           auto j = quilla::parseJson(r.body);
                           return r.status == 200 && j && (*j)["success"] == false &&
                                  j->value("error", "") == "Vui lòng cung cấp tệp và mã PIN Token";
                       }});
    entries.push_back({"hub to the client",
                       message("\"type\":\"bench\"", kKeys, kLimit),
                       [&](const std::string& text, int round) {
                           hub.sendToClients(text);
                           const std::string mark = "bench-" + std::to_string(round);
                           hub.sendToClients(Json{{"type", "error"}, {"error", mark}}.dump());
                           return agent.logShows("Hub error: " + mark, 300s);
                       },
                       {},
                       true});
    entries.push_back({"hub to the token host", message("\"type\":\"bench\"", kKeys, kLimit),
                       [&](const std::string& text, int) {
                           int pongs = hub.pongs();
                           hub.sendToHosts(text);
                           hub.sendToHosts(R"({"type":"ping"})");
                           return hub.waitUntil([&] { return hub.pongs() > pongs; }, 300s);
                       }});
    // Its port takes 2 MiB: the same keys as far as they fit.
    entries.push_back({"S-Invoice (ws 8004, 2 MiB)",
                       message("\"token\":\"Token\",\"type\":\"finish\"",
                               kKeys * kSinvoiceLimit / kLimit - 2000, kSinvoiceLimit),
                       overWebSocket(*sinvoice, [](const Json& j) {
                           return j.is_object() && j["messageCode"].is_null() &&
                                  j["certRaw"].is_null();
                       })});

    for (auto& e : entries) {
        checkWithPython(e.text, e.name.starts_with("S-Invoice") ? kKeys / 2 - 2000 : kKeys,
                        e.name.starts_with("S-Invoice") ? kSinvoiceLimit : kLimit);
    }
    const std::string& same = entries.front().text;  // the peer's input: the eSigner's message
    std::printf("message: %zu bytes, %zu keys (S-Invoice: %zu bytes)\n", same.size(), kKeys,
                entries.back().text.size());

    // What the agent spends with nothing sent (its timers and watchers), in
    // ms of CPU per second: part of every figure below, in proportion to its
    // wall time.
    settle();
    double idleBefore = cpuMs(pid);
    auto idleStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double idleRate =
        (cpuMs(pid) - idleBefore) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();

    std::vector<double> peer;
    for (int round = 0; round < rounds; ++round) {
        // The peer first in even rounds, last in odd ones.
        auto timePeer = [&] {
            double start = threadCpuMs();
            quilla::sinvoiceRequest r;
            (void)quilla::parseSinvoiceRequest(same, r);
            peer.push_back(threadCpuMs() - start);
        };
        if (round % 2 == 0) {
            timePeer();
        }
        for (auto& e : entries) {
            if (e.online) {
                online(true);
            }
            double before = cpuMs(pid);
            double systemBefore = systemMs(pid);
            auto start = std::chrono::steady_clock::now();
            if (!e.run(e.text, round)) {
                die(e.name + ": not the reply expected\n" + agent.log().substr(0, 4000));
            }
            e.samples.push_back(cpuMs(pid) - before);
            e.system.push_back(systemMs(pid) - systemBefore);
            e.wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            if (e.online) {
                online(false);
            }
        }
        if (round % 2 == 1) {
            timePeer();
        }
    }
    if (agent.process().poll()) {
        die("the agent ended");
    }
    auto p = quilla::bench::stats(peer);
    std::printf("%-30s %9s %9s %9s %8s %11s %9s\n", "agent's CPU, ms", "min", "median", "max",
                "ratio", "kernel med.", "wall med.");
    for (auto& e : entries) {
        auto s = quilla::bench::stats(e.samples);
        std::printf("%-30s %9.1f %9.1f %9.1f %8.1f %11.1f %9.1f\n", e.name.c_str(), s.min, s.median,
                    s.max, s.median / p.median, quilla::bench::stats(e.system).median,
                    quilla::bench::stats(e.wall).median);
    }
    std::printf("%-30s %9.1f %9.1f %9.1f %8.1f\n", "peer: S-Invoice reader", p.min, p.median, p.max,
                1.0);
    std::printf(
        "(ratio: median over the peer's median on the same 4 MiB; %d rounds; the idle\n"
        "agent spent %.2f ms of CPU per second of wall time)\n",
        rounds, idleRate);
    return 0;
}
