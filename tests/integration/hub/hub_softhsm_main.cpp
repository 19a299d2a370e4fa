// A client signs through the fake hub on a token host backed by the real token
// router, real token workers (this program started with "--token-worker") and
// SoftHSM; the signature must equal the local one byte for byte.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include "support/fake_hub.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "support/stderr_capture.hpp"
#include "token/hub_protocol.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"
#include "token/signers.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

const std::string kHubToken = "hub-secret-token-SH9";
const std::string kPin = "pinQZXWk";
// These are the same two bytes as the hex text "a1b2" under which the identity is imported into
// the token. If one changes, the other must follow, or no key is found.
const Bytes kCertID = {0xa1, 0xb2};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Every test works on a fresh SoftHSM token that holds one identity, with a temporary HOME so that
// the user's own settings play no part. The certificate is also loaded from its PEM file, because
// the signers take an OpenSSL object.
class HubOverSoftHsm : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("QUILLA_DLL_PATH");
        ::unsetenv("ORU_DLL_PATH");
        identity_ = makeIdentity(files_.path(), "signer");
        token_.importIdentity(identity_, "a1b2");
        token_.activate();
        FILE* f = std::fopen(identity_.certPem.c_str(), "r");
        cert_.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        std::fclose(f);
    }
    // Each call builds a separate router, so the local side and the host share the SoftHSM token
    // but no router state. The module path is passed in directly.
    std::shared_ptr<TokenReader> router() {
        auto r = newTokenReaderFromPaths({kSoftHsmModule}, stretchedTokenTimings());
        EXPECT_TRUE(r) << r.error().text();
        return *r;
    }

    TempDir home_, files_;
    SoftHsmToken token_{"Quilla Test", kPin};
    TestIdentity identity_;
    std::unique_ptr<X509, X509Free> cert_;
    FakeHub hub_;
};

// Comparing byte for byte works only because the signature is deterministic: the same key and data
// give the same bytes. A scheme with random padding would need a check against the certificate
// instead.
TEST_F(HubOverSoftHsm, RemoteSignatureEqualsTheLocalOne) {
    auto local = router();
    auto localTokens = local->ScanTokens();
    ASSERT_TRUE(localTokens && !localTokens->empty());
    uint64_t localSlot = localTokens->front().SlotID;

    HostTimings fast;
    fast.heartbeat = 60s;
    auto host = std::make_shared<TokenHostMode>(hub_.baseURL(), std::string(32, '0'), "h",
                                                kHubToken, router(), fast);
    StderrCapture log;
    ASSERT_TRUE(host->Start());
    ASSERT_TRUE(hub_.waitUntil([&] { return host->IsConnected(); }));

    auto client = RemoteTokenReader::create(hub_.baseURL(), kHubToken, host->HostID(),
                                            stretchedHubClientTimings());
    auto tokens = client->ListTokens();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ(tokens->front().Label, "Quilla Test");
    // The slot for remote calls is taken from the client's own list, and the slot for local calls
    // from the local scan. The test does not assume that the two numbers are equal.
    uint64_t slot = tokens->front().SlotID;
    auto certs = client->ListCertificates(slot);
    ASSERT_TRUE(certs) << certs.error().text();
    ASSERT_EQ(certs->size(), 1u);
    EXPECT_EQ(certs->front().ID, kCertID);
    EXPECT_EQ(bytesToString(certs->front().Raw), identity_.der);
    // The host was created with another id, so this shows that it took the one derived from the
    // certificate's serial.
    EXPECT_EQ(host->HostID(), hostIDFromSerial(certs->front().SerialNumber));

    Bytes data = stringToBytes("hóa đơn số 0000123");
    TokenSigner localSigner(local, localSlot, kPin, kCertID, cert_.get());
    // Both signers get the same PIN, key id, certificate and data, so the path to the token is all
    // that differs between them.
    RemoteSigner remoteSigner(client, slot, kPin, kCertID, cert_.get());
    auto a = localSigner.SignRawData(data);
    auto b = remoteSigner.SignRawData(data);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);

    // A wrong PIN comes back with the router's own text, unchanged.
    auto localWrong = local->SignHash(localSlot, "wrongPIN", kCertID, sha256Of(data));
    auto remoteWrong = client->SignHash(slot, "wrongPIN", kCertID, sha256Of(data));
    ASSERT_FALSE(localWrong);
    ASSERT_FALSE(remoteWrong);
    // The remote text is compared with the local one and not with a fixed string, so the router's
    // wording can change without touching this test.
    EXPECT_EQ(remoteWrong.error().text(), localWrong.error().text());

    client->Close();
    // Client and host are shut down before the log is read, so lines written while closing are
    // searched for secrets too.
    host->Stop();
    std::string logged = log.text();
    EXPECT_NE(logged.find("[HOST] ✅ SignHash OK"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kPin), std::string::npos) << logged;
    EXPECT_EQ(logged.find("wrongPIN"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kHubToken), std::string::npos) << logged;
    EXPECT_EQ(logged.find(host->HostID()), std::string::npos) << logged;
}

}  // namespace
}  // namespace quilla::test
