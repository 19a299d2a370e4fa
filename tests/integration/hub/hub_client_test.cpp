// The hub client and the token host talking through the fake hub, with a token
// reader double behind the host.
#include <gtest/gtest.h>

#include <future>

#include "fake_token.hpp"
#include "support/codec.hpp"
#include "support/fake_hub.hpp"
#include "support/softhsm.hpp"
#include "support/stderr_capture.hpp"
#include "token/hub_protocol.hpp"
#include "token/remote_token.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log test searches stderr for this token and the PIN verbatim, so both are strings unlikely
// to turn up there by chance. The token holds only letters, digits and hyphens, which need no
// escaping in a URL, so a test can look for "token=" plus this text in a request target.
const std::string kHubToken = "hub-secret-token-QX7";
const std::string kPin = "pin-QZXW-77";

// Short reconnect periods; the deadlines only bound what a loaded machine may take.
HubClientTimings fastClient() {
    HubClientTimings t;
    t.handshake = testTime(5s);
    t.listTokens = testTime(2s);
    t.listCertificates = testTime(2s);
    t.sign = testTime(2s);
    t.reconnectFirst = 50ms;
    t.reconnectStep = 50ms;
    t.reconnectMax = 200ms;
    return t;
}

// The heartbeat of 60 s keeps unasked pongs out of the tests, so a pong seen shortly after a ping
// is the answer to it. A test that wants another pace changes its own copy.
HostTimings fastHost() {
    HostTimings t;
    t.handshake = testTime(5s);
    t.heartbeat = 60s;
    t.reconnect = 100ms;
    return t;
}

// Each test gets its own hub and token double, while clients and hosts are recorded in vectors so
// that TearDown can end them even when an ASSERT leaves the test early. The hub is declared first
// and so destroyed last, after the objects that talk to it.
class HubFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The static identity is made once per process, so all tests of this fixture share one
        // certificate, one serial and therefore one host id. The directory is static too, so it
        // outlives SetUp along with the identity made in it.
        static TempDir dir;
        static TestIdentity id = makeIdentity(dir.path(), "host");
        cert_ = *certificateInfoFromDer(stringToBytes(id.der));
        // The key id is set by hand. Signing calls pass it along, and the first test checks that
        // these two bytes reach the double unchanged.
        cert_.ID = {0xA1, 0xB2};
        token_->tokens = {TokenInfo{3, 7, "Quilla Test", "SoftHSM", "Model X", "SER1", "/x.so"}};
        token_->certs = {cert_};
    }
    // The gate opens first so that no signing stays blocked in the double while clients and hosts
    // shut down. Some tests have already closed their client or stopped their host, so Close and
    // Stop must both stand a second call.
    void TearDown() override {
        token_->openGate();
        for (auto& c : clients_) {
            c->Close();
        }
        for (auto& h : hosts_) {
            h->Stop();
        }
    }

    // Start can succeed before the hub has accepted the registration, so this also waits for
    // IsConnected; a client request sent earlier could find no such host. The id of 32 'f' given
    // here is replaced by one derived from the certificate serial.
    std::shared_ptr<TokenHostMode> startHost(const HostTimings& t = fastHost()) {
        auto host = std::make_shared<TokenHostMode>(hub_.baseURL(), std::string(32, 'f'),
                                                    "test-host", kHubToken, token_, t);
        // The host is recorded before Start, so TearDown stops it even when one of the
        // expectations below fails.
        hosts_.push_back(host);
        EXPECT_TRUE(host->Start());
        EXPECT_TRUE(hub_.waitUntil([&] { return host->IsConnected(); }));
        return host;
    }
    std::shared_ptr<RemoteTokenReader> client(const std::string& hostID,
                                              const HubClientTimings& t = fastClient()) {
        auto c = RemoteTokenReader::create(hub_.baseURL(), kHubToken, hostID, t);
        clients_.push_back(c);
        return c;
    }
    // Derives the id from the certificate serial with the function the tests also use to predict
    // what a started host reports. Clients can thus name their target before a host runs.
    std::string hostID() const { return hostIDFromSerial(cert_.SerialNumber); }

    FakeHub hub_;
    std::shared_ptr<FakeToken> token_ = std::make_shared<FakeToken>();
    CertificateInfo cert_;
    std::vector<std::shared_ptr<TokenHostMode>> hosts_;
    std::vector<std::shared_ptr<RemoteTokenReader>> clients_;
};

// Follows one client through registration, both lists and both ways of signing, then looks at what
// the hub and the double recorded. The order of the calls matters, because later checks address
// the recorded messages by index.
TEST_F(HubFixture, ClientListsAndSignsThroughHubOnHost) {
    auto host = startHost();
    EXPECT_EQ(host->HostID(), hostID());
    auto reg = hub_.registerMessages().at(0);
    EXPECT_EQ(reg["host_id"], hostID());
    EXPECT_EQ(reg["name"], "test-host");
    EXPECT_EQ(reg["cert_subject"], cert_.Subject);
    EXPECT_EQ(reg["cert_serial"], cert_.SerialNumber);
    EXPECT_EQ(reg["cert_raw_b64"], base64Encode(cert_.Raw));
    EXPECT_EQ(reg["cert_expiry"].get<std::string>().size(), 10u);

    auto c = client(hostID());
    auto tokens = c->ListTokens();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 1u);
    // The token does not arrive exactly as the double holds it: the first field is 0 instead of 3
    // and the module path "/x.so" is empty. Slot 7 must survive, since the client names the token
    // by it in later calls.
    TokenInfo want{0, 7, "Quilla Test", "SoftHSM", "Model X", "SER1", ""};
    EXPECT_EQ(tokens->front(), want);

    auto certs = c->ListCertificates(7);
    ASSERT_TRUE(certs) << certs.error().text();
    ASSERT_EQ(certs->size(), 1u);
    CertificateInfo wantCert = cert_;
    // The validity times come back in whole seconds, so the expected copy is rounded down before
    // the comparison. Without this, any fraction of a second would make equal certificates differ.
    wantCert.NotBefore = std::chrono::floor<std::chrono::seconds>(cert_.NotBefore);
    wantCert.NotAfter = std::chrono::floor<std::chrono::seconds>(cert_.NotAfter);
    EXPECT_EQ(certs->front(), wantCert);

    Bytes digest(32, 0x42);
    auto sig = c->SignHash(7, kPin, cert_.ID, digest);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->size(), 256u);
    // The double puts the first digest byte at the start of its 256-byte signature. Other tests
    // rely on this to tell which request a reply belongs to.
    EXPECT_EQ((*sig)[0], 0x42);
    auto raw = c->SignRawData(7, kPin, cert_.ID, stringToBytes("abc"));
    ASSERT_TRUE(raw);
    auto calls = token_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, 7u);
    EXPECT_EQ(calls[0].pin, kPin);
    EXPECT_EQ(calls[0].certID, cert_.ID);
    EXPECT_EQ(calls[0].digest, digest);
    EXPECT_EQ(calls[1].digest, sha256Of(stringToBytes("abc")));  // the client sends a digest

    // The client's messages carry a fresh 16-digit request id and the target host.
    auto sent = hub_.clientMessages();
    // The four messages are, in order, the token list, the certificate list, SignHash and
    // SignRawData. Indexes 2 and 3 are therefore the two signings, whose request ids must differ.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2]["type"], "sign_request");
    EXPECT_EQ(sent[2]["host_id"], hostID());
    EXPECT_EQ(sent[2]["request_id"].get<std::string>().size(), 16u);
    EXPECT_NE(sent[2]["request_id"], sent[3]["request_id"]);
    // Both sides sent the access token in the query.
    for (const auto& target : hub_.requestTargets()) {
        EXPECT_NE(target.find("token=" + kHubToken), std::string::npos) << target;
    }

    // Non-empty lists are cached for the client's life.
    int tokenCalls = token_->listTokenCalls, certCalls = token_->listCertCalls;
    EXPECT_TRUE(c->ListTokens());
    EXPECT_TRUE(c->ListCertificates(7));
    // The counters were read before the repeated calls. If they have not moved, the answers came
    // from the client and not from the double.
    EXPECT_EQ(token_->listTokenCalls, tokenCalls);
    EXPECT_EQ(token_->listCertCalls, certCalls);
}

TEST_F(HubFixture, HostErrorsAndEmptyListsReachTheClient) {
    startHost();
    auto c = client(hostID());
    // The double now fails every signing with a fixed text that holds accented letters. The same
    // text must come out of the client, so no step on the way may wrap, translate or re-encode it.
    token_->sign = [](const FakeToken::SignCall&) -> Result<Bytes> {
        return fail("Sai mã PIN (còn 2 lần thử)");
    };
    auto sig = c->SignHash(7, kPin, cert_.ID, Bytes(32, 1));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().text(), "Sai mã PIN (còn 2 lần thử)");

    // Slot 99 matches no token here, as the double holds only slot 7. The client must get the
    // error for a changed token rather than an empty list.
    auto certs = c->ListCertificates(99);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().text(), "USB đã thay đổi; vui lòng quét và chọn lại chứng thư");

    // An empty token list is asked for again at the next call.
    token_->setTokens({});
    // This client has not listed tokens before. Had it already received a list with a token in it,
    // that list would be cached and the double would not be asked, so the count could not rise by
    // two.
    int before = token_->listTokenCalls;
    EXPECT_TRUE(c->ListTokens()->empty());
    EXPECT_TRUE(c->ListTokens()->empty());
    EXPECT_EQ(token_->listTokenCalls, before + 2);

    // A host the hub does not know: the hub's error text.
    auto other = client("0123456789abcdef0123456789abcdef");
    auto none = other->ListTokens();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Token Host không trực tuyến");
}

TEST_F(HubFixture, HostThatNeverAnswersTimesOutAndLateReplyIsDropped) {
    startHost();
    auto t = fastClient();
    // This limit is a plain 1 s, not stretched by testTime, because the expected error text below
    // names the limit as "(1s)".
    t.sign = 1s;
    auto c = client(hostID(), t);
    // With the gate closed the double holds the signing back, so the host has nothing to answer
    // with until after the client has given up.
    token_->closeGate();
    auto start = Clock::now();
    auto sig = c->SignHash(7, kPin, cert_.ID, Bytes(32, 1));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().text(), "hết thời gian chờ Token Host phản hồi (1s)");
    EXPECT_GE(Clock::now() - start, 1s);
    // The late reply arrives and is dropped; the client goes on working.
    token_->openGate();
    EXPECT_TRUE(hub_.waitUntil([&] { return token_->calls().size() == 1; }));
    auto next = c->SignHash(7, kPin, cert_.ID, Bytes(32, 9));
    ASSERT_TRUE(next) << next.error().text();
    // The first request had digest bytes of 1 and this one has 9. A signature starting with 1
    // would mean that the late reply had been handed to the wrong request.
    EXPECT_EQ((*next)[0], 9);
}

TEST_F(HubFixture, HubErrorWithoutRequestIdFailsEveryWaiter) {
    startHost();
    auto t = fastClient();
    // The limit is far longer than the error should take to arrive, so a waiter that was not woken
    // shows up as a timeout with another text. It also bounds how long the futures, whose
    // destructors wait for their task, can hold up a failed test.
    t.sign = 20s;
    auto c = client(hostID(), t);
    token_->closeGate();
    std::vector<std::future<Result<Bytes>>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            // The counter is captured by value, since the loop changes it while the tasks run.
            // Each request thus carries its own digest of 0, 1 or 2.
            return c->SignHash(7, kPin, cert_.ID, Bytes(32, static_cast<uint8_t>(i)));
        }));
    }
    // All three signings must be waiting in the double before the error goes out. A request sent
    // after the error would not be failed by it and would wait for its full limit.
    ASSERT_TRUE(token_->waitForWaiting(3));
    hub_.sendToClients(R"({"type":"error","error":"Hub quá tải"})");
    for (auto& w : waiting) {
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Hub quá tải");
    }
}

// Holding both signings at the gate makes them overlap for certain, so replies must be matched by
// request and not by turn. The digests 0xAA and 0xBB show up as the first signature byte, and a
// swap would be seen at once.
TEST_F(HubFixture, TwoSigningsAtOnceEachGetTheirOwnReply) {
    startHost();
    auto c = client(hostID());
    token_->closeGate();
    auto a = std::async(std::launch::async,
                        [&] { return c->SignHash(7, kPin, cert_.ID, Bytes(32, 0xAA)); });
    auto b = std::async(std::launch::async,
                        [&] { return c->SignHash(7, kPin, cert_.ID, Bytes(32, 0xBB)); });
    ASSERT_TRUE(token_->waitForWaiting(2));  // both handlers run at once on the host
    token_->openGate();
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ((*ra)[0], 0xAA);
    EXPECT_EQ((*rb)[0], 0xBB);
}

TEST_F(HubFixture, UnknownRepliesAndMalformedMessagesAreIgnored) {
    auto host = startHost();
    auto c = client(hostID());
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.openClients() == 1; }));
    // The entries cover text that is not JSON, JSON that is not an object, a type that is a
    // number, a missing type, an unknown type, a reply to a request nobody made and a reply with
    // an empty request id.
    for (const char* junk :
         {"not json", "[1,2]", "{\"type\":5}", "{\"no\":\"type\"}", "{\"type\":\"mystery\"}",
          R"({"type":"sign_response","request_id":"ffffffffffffffff","signature":"AAAA"})",
          R"({"type":"list_tokens_response","request_id":"","tokens":[]})"}) {
        hub_.sendToClients(junk);
        // The host gets the same messages as the client, so neither side may drop its connection
        // over them.
        hub_.sendToHosts(junk);
    }
    auto sig = c->SignHash(7, kPin, cert_.ID, Bytes(32, 3));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(host->IsConnected());
    // One connect on each side shows that the signing above went over the first connections.
    // Without these counts, a quick reconnect after a junk message would go unnoticed.
    EXPECT_EQ(hub_.clientConnects(), 1);
    EXPECT_EQ(hub_.hostConnects(), 1);

    // A reply without a signature is refused.
    token_->sign = [](const FakeToken::SignCall&) { return Result<Bytes>(Bytes{}); };
    auto empty = c->SignHash(7, kPin, cert_.ID, Bytes(32, 3));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "token host returned an empty signature");
}

TEST_F(HubFixture, OversizedMessageDropsTheConnectionAndTheClientComesBack) {
    startHost();
    auto c = client(hostID());
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.openClients() == 1; }));
    // The padding is 5 << 20 = 5,242,880 characters. The message is otherwise well-formed JSON, so
    // its size is what sets it apart from one the client would accept.
    std::string huge = R"({"type":"connected","pad":")" + std::string(5 << 20, 'x') + "\"}";
    hub_.sendToClients(huge);
    ASSERT_TRUE(
        hub_.waitUntil([&] { return hub_.clientConnects() == 2 && hub_.openClients() == 1; }));
    // Signing is tried repeatedly because the hub can count the new connection a moment before the
    // client is ready to use it. Failed tries are expected here and do not fail the test.
    ASSERT_TRUE(
        hub_.waitUntil([&] { return c->SignHash(7, kPin, cert_.ID, Bytes(32, 5)).has_value(); }));
}

TEST_F(HubFixture, HubThatGoesAwayAndComesBack) {
    auto host = startHost();
    auto c = client(hostID());
    // This call fills the client's token cache, which the check made while the hub is away depends
    // on.
    ASSERT_TRUE(c->ListTokens());
    hub_.shutdown();
    ASSERT_TRUE(hub_.waitUntil([&] { return !host->IsConnected(); }));
    // Once the client has seen its connection end, a signing fails at once.
    ASSERT_TRUE(hub_.waitUntil([&] {
        // Tries made while the connection is still ending may fail with other texts, so the loop
        // waits for the settled one. No try may succeed, which is checked on each round.
        auto down = c->SignHash(7, kPin, cert_.ID, Bytes(32, 1));
        EXPECT_FALSE(down);
        return !down && down.error().text() == "chưa kết nối tới Hub Server";
    }));
    // Cached lists still answer while the hub is away.
    EXPECT_TRUE(c->ListTokens());

    hub_.restart();
    ASSERT_TRUE(hub_.waitUntil([&] { return host->IsConnected(); }));
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.openClients() == 1; }));
    // The hub counts the client's connection before the client has read the
    // hub's acceptance; until then a signing is refused at once.
    Result<Bytes> sig = fail("not tried");
    ASSERT_TRUE(hub_.waitUntil([&] {
        sig = c->SignHash(7, kPin, cert_.ID, Bytes(32, 8));
        return sig.has_value() || sig.error().text() != "chưa kết nối tới Hub Server";
    }));
    ASSERT_TRUE(sig) << sig.error().text();
    // The host registered once at the start and once after the restart, and the set still holds a
    // single id. A host that came back under a new id would be out of reach for clients that
    // target the old one.
    EXPECT_EQ(hub_.registrations(), 2);
    EXPECT_EQ(hub_.registeredHosts(), std::set<std::string>{hostID()});
}

TEST_F(HubFixture, HubDownAtCreationThenUp) {
    // The client keeps the address it was created with, so the restarted hub must listen on the
    // same port for the reconnect to find it.
    int port = hub_.port();
    hub_.shutdown();
    auto start = Clock::now();
    auto c = client(hostID());
    EXPECT_LT(Clock::now() - start, testTime(2s));  // returns at once, connects in the background
    auto r = c->ListTokens();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "chưa kết nối tới Hub Server");
    hub_.restart();
    EXPECT_EQ(hub_.port(), port);
    // The host starts only after the restart, because Start reports an error when it cannot reach
    // the hub. The client, by contrast, keeps trying on its own.
    startHost();
    ASSERT_TRUE(hub_.waitUntil([&] { return c->ListTokens().has_value(); }));
}

// A reconnect attempt that hangs in the handshake holds no lock that a request
// or Close needs: both return at once instead of waiting for the dial.
TEST_F(HubFixture, HangingReconnectNeverHoldsUpRequestsOrClose) {
    auto t = fastClient();
    t.handshake = testTime(30s);  // longer than the test
    // This limit is the yardstick for the request below: an answer that comes sooner was caused by
    // the missing connection and not by the request timing out.
    t.listTokens = testTime(5s);
    auto c = client(hostID(), t);
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.openClients() == 1; }));
    // The hub is stalled before the connection is dropped, so even the first reconnect attempt
    // runs into a handshake that hangs.
    hub_.setStalled(true);
    hub_.dropConnections();
    // The reconnect loop dials into the stalled hub.
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.openClients() == 0; }));
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.stalledHandshakes() == 1; }));  // dialling
    auto start = Clock::now();
    auto r = c->ListTokens();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "chưa kết nối tới Hub Server");
    EXPECT_LT(Clock::now() - start, t.listTokens);
    start = Clock::now();
    c->Close();
    EXPECT_LT(Clock::now() - start, testTime(1s));
    // Close abandoned the hanging dial, and nothing dials again.
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.abandonedHandshakes() >= 1; }));
    hub_.setStalled(false);
    // The pause is longer than the longest reconnect delay of 200 ms, so a loop that had survived
    // Close would dial again within it. The count of 1 is the connection made before the stall;
    // the abandoned handshake does not add to it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hub_.clientConnects(), 1);
}

TEST_F(HubFixture, CloseWhileDisconnectedStopsTheReconnectLoop) {
    hub_.shutdown();
    auto t = fastClient();
    // A first delay of 300 ms leaves time to call Close before any retry. The later sleep of 600
    // ms is twice as long, so a loop still running would have reached the restarted hub.
    t.reconnectFirst = 300ms;
    auto c = client(hostID(), t);
    c->Close();
    hub_.restart();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(hub_.clientConnects(), 0);
}

TEST_F(HubFixture, HostWithoutRegisteredReconnectsAndNeverCountsAsConnected) {
    hub_.setAnswerRegistration(false);
    auto t = fastHost();
    // The hub accepts the connection but leaves the registration unanswered, so this limit is what
    // makes the host give up. It is short to let two rounds fit into the wait.
    t.registration = 300ms;
    auto host = std::make_shared<TokenHostMode>(hub_.baseURL(), std::string(32, 'f'), "h",
                                                kHubToken, token_, t);
    hosts_.push_back(host);
    StderrCapture log;
    ASSERT_TRUE(host->Start());
    ASSERT_TRUE(hub_.waitUntil([&] {
        // Checked on every poll and not just at the end, so that a brief moment of counting as
        // connected during either round also fails the test.
        EXPECT_FALSE(host->IsConnected());
        return hub_.registrations() >= 2;
    }));
    EXPECT_NE(log.text().find("[HOST] Disconnected: i/o timeout"), std::string::npos);
    EXPECT_NE(log.text().find("[HOST] Reconnecting... (1)"), std::string::npos);
    // The same token gives the same host id on every connect.
    auto regs = hub_.registerMessages();
    EXPECT_EQ(regs[0]["host_id"], regs[1]["host_id"]);
}

TEST_F(HubFixture, HostAnswersPingWithPong) {
    startHost();
    // The count is taken first and compared with "greater than", because the hub's counter runs on
    // over the life of the fixture.
    int before = hub_.pongs();
    hub_.sendToHosts(R"({"type":"ping"})");
    EXPECT_TRUE(hub_.waitUntil([&] { return hub_.pongs() > before; }));
    // The heartbeat sends pongs on its own.
    auto t = fastHost();
    t.heartbeat = 50ms;
    FakeHub other;
    auto host = std::make_shared<TokenHostMode>(other.baseURL(), "id", "h", "", token_, t);
    hosts_.push_back(host);
    ASSERT_TRUE(host->Start());
    EXPECT_TRUE(other.waitUntil([&] { return other.pongs() >= 3; }));
    // Without a token, the host endpoint has no token parameter.
    EXPECT_EQ(other.requestTargets().at(0), "/ws/host");
    // The second hub is local to this test and goes away before TearDown runs. The host must be
    // stopped here, or it would outlive the hub it talks to.
    host->Stop();
}

TEST_F(HubFixture, HostStartFailures) {
    // Each row breaks one thing that Start needs: a parsable address, a host name in it, a reader,
    // a token, a certificate, and a hub that answers. The other fields stay valid, so the expected
    // text can only come from the broken one.
    struct Case {
        std::string url;
        std::vector<TokenInfo> tokens;
        std::vector<CertificateInfo> certs;
        bool reader;
        std::string want;
    } cases[] = {
        {"::bad", token_->tokens, token_->certs, true, "địa chỉ Hub không hợp lệ"},
        {"http:///nohost", token_->tokens, token_->certs, true, "địa chỉ Hub không hợp lệ"},
        {hub_.baseURL(), token_->tokens, token_->certs, false, "không có driver Token Reader"},
        {hub_.baseURL(),
         {},
         token_->certs,
         true,
         "không có USB Token nào đang cắm để làm Token Host"},
        {hub_.baseURL(), token_->tokens, {}, true, "USB Token không có chứng thư số hợp lệ"},
        {"http://127.0.0.1:1", token_->tokens, token_->certs, true, "không kết nối được Hub"},
    };
    for (const auto& c : cases) {
        auto reader = std::make_shared<FakeToken>();
        reader->tokens = c.tokens;
        reader->certs = c.certs;
        TokenHostMode host(c.url, "given-id", "h", kHubToken,
                           c.reader ? reader : std::shared_ptr<FakeToken>(), fastHost());
        auto r = host.Start();
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.want) << c.url;
        EXPECT_FALSE(host.IsConnected());
        // Stop is called after a failed Start, so it must cope with a host that never got a
        // connection.
        host.Stop();
    }
    // A certificate without serial text keeps the id given at creation.
    token_->certs[0].SerialNumber.clear();
    auto host = std::make_shared<TokenHostMode>(hub_.baseURL(), "given-id", "h", kHubToken, token_,
                                                fastHost());
    hosts_.push_back(host);
    ASSERT_TRUE(host->Start());
    EXPECT_EQ(host->HostID(), "given-id");
}

TEST_F(HubFixture, StopWhileDiallingEndsTheHostForGood) {
    hub_.setStalled(true);
    auto host =
        std::make_shared<TokenHostMode>(hub_.baseURL(), "id", "h", kHubToken, token_, fastHost());
    hosts_.push_back(host);
    // Start blocks in the stalled handshake, so it runs on a thread of its own while the test
    // calls Stop.
    auto started = std::async(std::launch::async, [&] { return host->Start(); });
    ASSERT_TRUE(hub_.waitUntil([&] { return hub_.stalledHandshakes() == 1; }));  // dialling
    host->Stop();
    auto r = started.get();
    ASSERT_FALSE(r);
    // The text tells a stopped host from one that could not reach the hub, which would report a
    // connection error instead.
    EXPECT_EQ(r.error().text(), "Host đã dừng");
    hub_.setStalled(false);
    std::this_thread::sleep_for(400ms);  // several reconnect periods
    EXPECT_EQ(hub_.hostConnects(), 0);
}

TEST_F(HubFixture, NoSecretOrFullHostIDInLogs) {
    std::string full = hostID();
    std::string logged;
    {
        // The capture starts before the host does, so the lines written during registration are
        // searched as well. The block then goes through a good signing, a failed one, a dropped
        // connection and the shutdown, each of which may log something.
        StderrCapture log;
        auto host = startHost();
        auto c = client(full);
        ASSERT_TRUE(c->ListCertificates(7));
        ASSERT_TRUE(c->SignHash(7, kPin, cert_.ID, Bytes(32, 1)));
        token_->sign = [](const FakeToken::SignCall&) -> Result<Bytes> {
            return fail("Sai mã PIN");
        };
        ASSERT_FALSE(c->SignHash(7, kPin, cert_.ID, Bytes(32, 1)));
        hub_.dropConnections();
        ASSERT_TRUE(hub_.waitUntil([&] { return host->IsConnected() && hub_.openClients() == 1; }));
        c->Close();
        host->Stop();
        logged = log.text();
    }
    EXPECT_NE(logged.find("[HOST] ✅ SignHash OK"), std::string::npos) << logged;
    // Only the first eight characters of the host id may appear, followed directly by the line
    // end. The search for the full id further down would not notice a longer but still shortened
    // form.
    EXPECT_NE(logged.find("[REMOTE] 📱 Connected to Hub as Client, target host: " +
                          full.substr(0, 8) + "\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(kHubToken), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kPin), std::string::npos) << logged;
    EXPECT_EQ(logged.find(full), std::string::npos) << logged;
}

}  // namespace
}  // namespace quilla::test
