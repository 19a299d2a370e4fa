// The real agent when its resources run short: descriptors held by idle
// connections, libraries that cannot be opened, silent WebSockets filling a
// listener, and requests that would pass the memory budget. Each case runs in
// network and mount namespaces of its own with its own HOME, a SoftHSM token
// and stand-ins for the PIN window and the picker; signatures are checked by
// openssl and xmlsec1.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/fd.hpp"
#include "support/raw_http.hpp"
#include "support/signature_checks.hpp"
#include "support/ws_test_client.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTaxDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HSoThueDTu><HSoKhaiThue><TTinChung><MST>0101234567</MST><Ten>Công ty Mẫu</Ten>"
    "</TTinChung><CTieuTKhaiChinh><ct21>1000</ct21></CTieuTKhaiChinh></HSoKhaiThue>"
    "<CKyDTu/></HSoThueDTu>\n";

Json taxDeclarationRequest() {
    return {{"CODE", "NTDT_CER_001"},
            {"BASE64_VALUE", base64Encode(kTaxDeclaration)},
            {"GDT_SIGN_PATH", "/HSoThueDTu/HSoKhaiThue"}};
}

// Descriptors open in process `pid`.
size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Resident memory of `pid` in KiB.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A GET of "/" on the VNPT-CA TLS port, the local root trusted: its status
// reply, or why there is none.
Result<std::string> vnptStatusOverTls(const std::string& rootCA) {
    ::setenv("SSL_CERT_FILE", rootCA.c_str(), 1);
    auto r = http::fetch({.url = "https://localhost:4433/", .timeout = testTime(10s)});
    ::unsetenv("SSL_CERT_FILE");
    if (!r) {
        return std::unexpected(r.error());
    }
    return r->body;
}

// The file the loader opens for `soname` (from its cache), links resolved.
std::string librarySearchPath(const std::string& soname) {
    auto r = runCommand({"/sbin/ldconfig", "-p"});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" => ");
        if (line.find(soname + " (") != std::string::npos && arrow != std::string::npos &&
            line.find("x86-64") != std::string::npos) {
            return fs::canonical(line.substr(arrow + 4)).string();
        }
    }
    return "";
}

constexpr const char* kVnptStatus = "VNPT-CA Plugin Emulation is Running on QuillaSign";

class Resources : public ::testing::Test {
  protected:
    std::unique_ptr<WsTestClient> connect(uint16_t port = 8768,
                                          const std::string& target = "/plugin/sign") {
        auto c = WsTestClient::connect(port, target, "127.0.0.1", testTime(20s));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? std::move(*c) : nullptr;
    }
    bool alive() { return !agent.process().poll(); }
    std::string rootCA() { return agent.home.file(".quillasign/root_ca.crt"); }

    AgentProcess agent;
};

// The agent at its open-files limit with idle connections to the local API:
// the libraries it needs were opened at its start, so a tax declaration is
// still signed and a TLS client is still served; the API sheds the idle
// connections that have been silent longest to make room.
TEST_F(Resources, IdleConnectionsHeldOnTheApiKillNothing) {
    constexpr size_t kLimit = 1024;
    agent.start({.standIns = true, .descriptorLimit = kLimit});
    agent.waitForScan();
    agent.prompt().reply(1, "PIN:123456\n");
    auto portal = connect();
    ASSERT_TRUE(portal);

    std::vector<UniqueFd> idle;
    for (int i = 0; i < 1100; ++i) {
        if (UniqueFd fd = connectLoopback(28765)) {
            idle.push_back(std::move(fd));
        }
    }
    ASSERT_EQ(idle.size(), 1100u);
    // The agent has taken them in: none waits to be accepted, or accepting
    // has stopped for want of descriptors.
    pid_t pid = agent.process().pid();
    ASSERT_TRUE(eventually([&] {
        return acceptQueueLength(28765) == 0 || openDescriptors(pid) + 48 >= kLimit;
    })) << "queue "
        << acceptQueueLength(28765) << ", descriptors " << openDescriptors(pid);

    Json r = portal->request(taxDeclarationRequest());
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump() << agent.log();
    std::string signedXml;
    if (auto d = base64Decode(r["SIGNED_CONTENT"].get<std::string>())) {
        signedXml = bytesToString(*d);
    }
    auto x = xmlsecVerify(signedXml, agent.identity.certPem);
    EXPECT_EQ(x.exitCode, 0) << x.err << signedXml;

    Result<std::string> status = fail("not asked");
    EXPECT_TRUE(eventually([&] {
        status = vnptStatusOverTls(rootCA());
        return status.has_value();
    })) << status.error().text()
        << agent.log();
    EXPECT_NE(status.value_or("").find(kVnptStatus), std::string::npos);

    // Descriptors free again: served as before.
    idle.clear();
    status = vnptStatusOverTls(rootCA());
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_NE(status->find(kVnptStatus), std::string::npos);
    EXPECT_TRUE(agent.logShows("[NET] closed the connection silent longest on 127.0.0.1:28765"));
    EXPECT_TRUE(alive()) << agent.log();
}

// libssl and libxml2 unreadable when the agent starts (an empty file bound
// over each, in this case's mount namespace): the agent says why and starts;
// TLS clients are dropped and a tax declaration is refused with the reason,
// and once the libraries can be read again the next requests open them.
TEST_F(Resources, ALibraryThatCannotBeOpenedFailsItsRequestsUntilItCanBe) {
    std::string empty = agent.home.file("empty.so");
    writeFile(empty, "");
    std::vector<std::string> hidden;
    for (const char* soname : {"libssl.so.3", "libxml2.so.2"}) {
        std::string path = librarySearchPath(soname);
        ASSERT_FALSE(path.empty()) << soname;
        ASSERT_EQ(::mount(empty.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
        hidden.push_back(path);
    }
    auto unhide = [&] {
        for (const auto& path : hidden) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
        hidden.clear();
    };
    agent.start({.standIns = true});
    agent.waitForScan();
    EXPECT_TRUE(agent.logShows("cannot open libssl.so.3")) << agent.log();
    EXPECT_TRUE(agent.logShows("cannot open libxml2.so.2")) << agent.log();

    auto refused = vnptStatusOverTls(rootCA());
    EXPECT_FALSE(refused) << *refused;
    auto portal = connect();
    ASSERT_TRUE(portal);
    Json r = portal->request(taxDeclarationRequest());
    EXPECT_EQ(r["SUCCESS"], "FALSE") << r.dump();
    EXPECT_EQ(agent.prompt().runs(), 0) << "refused before the PIN window";
    EXPECT_TRUE(alive()) << agent.log();

    unhide();
    agent.prompt().reply(1, "PIN:123456\n");
    r = portal->request(taxDeclarationRequest());
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump() << agent.log();
    auto d = base64Decode(r["SIGNED_CONTENT"].get<std::string>());
    ASSERT_TRUE(d);
    auto x = xmlsecVerify(bytesToString(*d), agent.identity.certPem);
    EXPECT_EQ(x.exitCode, 0) << x.err;
    auto status = vnptStatusOverTls(rootCA());
    ASSERT_TRUE(status) << status.error().text() << agent.log();
    EXPECT_NE(status->find(kVnptStatus), std::string::npos);
    EXPECT_TRUE(alive()) << agent.log();
}

// More silent WebSockets on the eSigner port than the agent has descriptors
// for: those silent longest are closed as new ones come, so a portal that
// connects afterwards is served, and so are the most recent silent ones.
TEST_F(Resources, SilentWebSocketsMakeRoomForNewPortals) {
    agent.start({.standIns = true, .descriptorLimit = 512});
    agent.waitForScan();
    std::vector<std::unique_ptr<WsTestClient>> silent;
    for (int i = 0; i < 600; ++i) {
        auto c = connect();
        ASSERT_TRUE(c) << "connection " << i << "\n" << agent.log();
        silent.push_back(std::move(c));
    }
    auto portal = connect();
    ASSERT_TRUE(portal);
    Json cert = portal->request({{"CODE", "CER_002"}});
    EXPECT_EQ(cert["SUCCESS"], "TRUE") << cert.dump();

    EXPECT_TRUE(silent.front()->closedByPeer(testTime(10s)));
    EXPECT_EQ(silent.back()->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");
    EXPECT_TRUE(agent.logShows("[NET] closed the connection silent longest on 127.0.0.1:8768"));
    EXPECT_TRUE(alive());
}

// A budget of 12 MiB holds 4 MiB of requests: while one message of 2.7 MiB
// waits at the PIN window, another of that size is refused with close code
// 1009 and a large HTTP body with 413; the waiting one is signed, and after it
// the same requests are served.
TEST_F(Resources, RequestsBeyondTheMemoryBudgetAreRefusedAndNothingHeldIsLost) {
    agent.start({.standIns = true, .env = {{"QUILLA_MEMORY_BUDGET_MB", "12"}}});
    agent.waitForScan();
    EXPECT_TRUE(agent.logShows("memory budget for requests: 12 MiB"));
    std::string started = agent.prompt().fifo("started.1");
    std::string block = agent.prompt().fifo("block.1");
    agent.prompt().reply(1, "PIN:123456\n");
    agent.prompt().reply(2, "PIN:123456\n");

    const std::string item(2u << 20, 'x');  // 2 MiB: 2.7 MiB as Base64
    const std::string request =
        writeJsonCompact({{"CODE", "CER_001"}, {"BASE64_VALUE", base64Encode(item)}});
    auto first = connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->sendText(request));
    {
        std::ifstream wait(started);
        std::string line;
        std::getline(wait, line);
    }

    auto second = connect();
    ASSERT_TRUE(second);
    (void)second->sendText(request);
    auto refused = second->read(testTime(20s));
    EXPECT_FALSE(refused);
    EXPECT_EQ(second->closeCode(), 1009);
    // Small messages take nothing of it.
    auto small = connect();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");
    const std::string body =
        writeJsonCompact({{"action", "getversion"}, {"data", std::string(3u << 20, 'a')}});
    auto tooLarge = agent.call("POST", "http://127.0.0.1:11984/api/SignMulti",
                               {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(tooLarge.status, 413) << tooLarge.body;

    {
        std::ofstream release(block);
        release << "go\n";
    }
    auto reply = first->read(testTime(60s));
    ASSERT_TRUE(reply) << reply.error().text();
    auto r = parseJson(reply->data);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["SUCCESS"], "TRUE") << reply->data;
    auto signature = base64Decode((*r)["SIGNED_CONTENT"].get<std::string>());
    ASSERT_TRUE(signature);
    EXPECT_EQ(opensslVerify("sha1", item, *signature, agent.identity.certPem).exitCode, 0);

    // Given back once answered (when the connection goes on to its next
    // message): the same requests are served now.
    http::ClientReply served;
    EXPECT_TRUE(eventually([&] {
        served = agent.call("POST", "http://127.0.0.1:11984/api/SignMulti",
                            {{"Content-Type", "application/json"}}, body);
        return served.status == 200;
    })) << served.status
        << " " << served.body;
    auto again = connect();
    ASSERT_TRUE(again);
    Json second2 = again->request(parseJson(request).value());
    EXPECT_EQ(second2["SUCCESS"], "TRUE") << second2.dump();
    EXPECT_EQ(agent.prompt().runs(), 2);
}

// Four MISA messages of 8 MiB at once: once they are answered the agent's
// memory goes back to about what it was before them.
TEST_F(Resources, MemoryGoesBackAfterLargeMessages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
    agent.start();
    agent.waitForScan();
    pid_t pid = agent.process().pid();
    long before = residentKiB(pid);
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(std::async(std::launch::async, [i] {
            auto c = WsTestClient::connect(11984, "/plugin", "127.0.0.1", testTime(20s));
            if (!c) {
                return c.error().text();
            }
            std::string message = writeJsonCompact({{"action", "getversion"},
                                                    {"sessionId", std::to_string(i)},
                                                    {"data", std::string(8u << 20, 'a')}});
            if (auto sent = (*c)->sendText(message); !sent) {
                return sent.error().text();
            }
            auto reply = (*c)->read(testTime(60s));
            return reply ? reply->data : reply.error().text();
        }));
    }
    for (auto& r : replies) {
        EXPECT_NE(r.get().find("\"code\":\"00\""), std::string::npos);
    }
    constexpr long kSlackKiB = 8 * 1024;
    EXPECT_TRUE(eventually([&] { return residentKiB(pid) <= before + kSlackKiB; }, 10s))
        << "resident " << residentKiB(pid) << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace quilla::test
