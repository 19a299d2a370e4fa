// One VNPT-CA CMS request with 100 attached 10 KiB items (one PIN), signed on a
// SoftHSM token through the command handler, against 100 `openssl cms -sign`
// runs with a software key over the same items; run alternately.
//
// Ours goes through handleCommand as a portal's request does (items read from
// the argument, the identity re-checked, each item's SignedData built here and
// signed on the token through the token router, whose every signature is made
// by a token worker child and verified). The PIN window is a person and is left
// out: the prompt hook hands the PIN over at once. The time is split into the
// token's part (the router's SignHash: worker start, module load, RSA, check)
// and ours (everything else: parsing, DER, Base64, JSON).
//
// Every output of the first round is checked with `openssl cms -verify`
// before anything is timed. This program is its own token worker.
//
// Usage: vnpt_cms_bench [ROUNDS] [ITEMS]
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.hpp"
#include "bridges/vnpt/commands.hpp"
#include "platform/child_process.hpp"
#include "support/codec.hpp"
#include "support/helpers.hpp"
#include "support/openssl_handles.hpp"
#include "support/softhsm.hpp"
#include "token/reader.hpp"
#include "token/token_worker.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

using quilla::bench::ms;
using quilla::bench::Stats;
using quilla::bench::stats;

// The router as the identity's reader, with the time spent in it counted.
class TimedAccess : public TokenAccess {
  public:
    explicit TimedAccess(std::shared_ptr<TokenAccess> inner) : inner_(std::move(inner)) {}
    Result<std::vector<TokenInfo>> ListTokens() override { return inner_->ListTokens(); }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slot) override {
        return inner_->ListCertificates(slot);
    }
    Result<Bytes> SignHash(uint64_t slot, const std::string& pin, const Bytes& id,
                           const Bytes& digest) override {
        auto t0 = Clock::now();
        auto r = inner_->SignHash(slot, pin, id, digest);
        spent += Clock::now() - t0;
        ++calls;
        return r;
    }
    Result<Bytes> SignRawData(uint64_t slot, const std::string& pin, const Bytes& id,
                              const Bytes& data) override {
        auto t0 = Clock::now();
        auto r = inner_->SignRawData(slot, pin, id, data);
        spent += Clock::now() - t0;
        ++calls;
        return r;
    }
    Clock::duration spent{};
    int calls = 0;

  private:
    std::shared_ptr<TokenAccess> inner_;
};

// A key in memory in place of the token: what our side costs with no token.
class SoftwareAccess : public TokenAccess {
  public:
    explicit SoftwareAccess(const std::string& keyPem) {
        std::string pem = test::readFile(keyPem);
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
    Result<std::vector<TokenInfo>> ListTokens() override { return std::vector<TokenInfo>{}; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{};
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&,
                           const Bytes& digest) override {
        PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        size_t len = 0;
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
            return quilla::fail("software sign failed");
        }
        Bytes sig(len);
        EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size());
        sig.resize(len);
        return sig;
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return quilla::fail("not used");
    }

  private:
    PKeyPtr key_;
};

bool fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        runTokenWorker();
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int count = argc > 2 ? std::atoi(argv[2]) : 100;
    if (rounds < 1 || count < 1) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [ITEMS]\n", argv[0]);
        return 2;
    }

    test::TempDir work;
    ::setenv("HOME", work.path().c_str(), 1);
    test::SoftHsmToken token("Bench");
    test::TestIdentity id = test::makeIdentity(work.path(), "signer");
    token.importIdentity(id, "a1");
    token.activate();

    // The items: 10 KiB of random bytes each, sent as Base64.
    std::vector<std::string> items;
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string item(10 * 1024, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(item.data()), static_cast<int>(item.size()));
        test::writeFile(work.file("item" + std::to_string(i)), item);
        list.push_back(base64Encode(item));
        items.push_back(std::move(item));
    }
    Json request = {{"FUNC_ID", "signCMS"}, {"FUNC_ARGS", Json::array({list.dump()})}};

    // Ours: the token router on SoftHSM, one identity chosen on the connection.
    auto reader = newTokenReaderFromPaths({test::kSoftHsmModule});
    if (!reader) {
        return fail("token router", reader.error().text()), 1;
    }
    auto tokens = (*reader)->ScanTokens();
    if (!tokens || tokens->empty()) {
        return fail("scan", tokens ? "no token" : tokens.error().text()), 1;
    }
    auto certs = (*reader)->scannedCertificates((*tokens)[0].SlotID);
    if (certs.empty()) {
        return fail("no certificate on the token"), 1;
    }
    auto timed = std::make_shared<TimedAccess>(*reader);
    vnptIdentity identity;
    identity.token = (*tokens)[0];
    identity.cert = certs[0];
    identity.slot = (*tokens)[0].SlotID;
    identity.local = timed;
    identity.mode = "local";
    TokenService svc("", TokenServiceHooks{});
    vnptSession session;
    session.enumerate = [&](TokenService&) -> Result<std::vector<vnptIdentity>> {
        return std::vector<vnptIdentity>{identity};
    };
    session.choose = [](const std::vector<vnptIdentity>&) -> Result<int64_t> { return int64_t{0}; };
    VNPTHooks hooks = defaultVNPTHooks();
    hooks.promptPINAndSign = [&](const std::string&, const std::string&, const std::string&,
                                 const std::string&,
                                 const SignWithPIN& sign) { return sign(token.pin()); };
    if (auto r = handleCommand(session, Json{{"FUNC_ID", "0"}}, svc, hooks);
        r.object["code"] != 1) {
        return fail("certificate command", vnptReplyMessage(r)), 1;
    }

    // The same request with the key in memory instead of the token.
    vnptIdentity software = identity;
    software.local = std::make_shared<SoftwareAccess>(id.keyPem);
    vnptSession softwareSession;
    softwareSession.enumerate = [&](TokenService&) -> Result<std::vector<vnptIdentity>> {
        return std::vector<vnptIdentity>{software};
    };
    softwareSession.choose = session.choose;
    handleCommand(softwareSession, Json{{"FUNC_ID", "0"}}, svc, hooks);

    // The peer: openssl cms -sign per item with the same key and certificate,
    // the same three signed attributes (no S/MIME capabilities).
    auto peer = [&](int i) {
        ChildOptions o;
        o.program = "/usr/bin/openssl";
        o.args = {"cms",
                  "-sign",
                  "-binary",
                  "-nodetach",
                  "-md",
                  "sha256",
                  "-nosmimecap",
                  "-signer",
                  id.certPem,
                  "-inkey",
                  id.keyPem,
                  "-in",
                  work.file("item" + std::to_string(i)),
                  "-outform",
                  "DER",
                  "-out",
                  work.file("peer" + std::to_string(i))};
        o.err = Stream::Null;
        auto run = runProgram(o, "", std::chrono::seconds(30));
        return run && run->status.success();
    };
    auto verify = [&](const std::string& der, const std::string& content) {
        test::writeFile(work.file("check.p7"), der);
        auto r =
            test::runCommand({"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER",
                              "-in", work.file("check.p7"), "-out", work.file("check.out")});
        return r.exitCode == 0 && test::readFile(work.file("check.out")) == content;
    };

    std::vector<double> oursMs, tokenMs, restMs, peerMs, softwareMs;
    for (int round = 0; round < rounds; ++round) {
        timed->spent = {};
        timed->calls = 0;
        auto t0 = Clock::now();
        vnptReply reply = handleCommand(session, request, svc, hooks);
        auto t1 = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (!peer(i)) {
                return fail("openssl cms -sign failed"), 1;
            }
        }
        auto t2 = Clock::now();
        vnptReply softwareReply = handleCommand(softwareSession, request, svc, hooks);
        auto t3 = Clock::now();
        if (softwareReply.object.value("code", 0) != 1) {
            return fail("the software request failed", vnptReplyMessage(softwareReply)), 1;
        }
        if (reply.object.value("code", 0) != 1 || timed->calls != count) {
            return fail("our request failed", vnptReplyMessage(reply)), 1;
        }
        if (round == 0) {
            auto results = parseJson(reply.object["data"].get<std::string>());
            if (!results || results->size() != items.size()) {
                return fail("our reply does not hold one result per item"), 1;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                auto one = parseJson((*results)[i].get<std::string>());
                auto der = one ? base64Decode((*one)["data"].get<std::string>()) : Result<Bytes>();
                if (!der || !verify(bytesToString(*der), items[i])) {
                    return fail("openssl does not verify our item", std::to_string(i)), 1;
                }
                if (!verify(test::readFile(work.file("peer" + std::to_string(i))), items[i])) {
                    return fail("openssl does not verify its own item", std::to_string(i)), 1;
                }
            }
        }
        oursMs.push_back(ms(t1 - t0));
        tokenMs.push_back(ms(timed->spent));
        restMs.push_back(ms(t1 - t0) - ms(timed->spent));
        peerMs.push_back(ms(t2 - t1));
        softwareMs.push_back(ms(t3 - t2));
    }

    auto print = [](const char* name, const std::vector<double>& v) {
        Stats s = stats(v);
        std::printf("%-36s min %8.1f  median %8.1f  max %8.1f ms\n", name, s.min, s.median, s.max);
    };
    std::printf(
        "%d rounds, %d items of 10 KiB, alternating; outputs checked by openssl cms -verify\n",
        rounds, count);
    print("ours: one request", oursMs);
    print("  token (router SignHash, workers)", tokenMs);
    print("  ours without the token", restMs);
    print("ours, key in memory (no token)", softwareMs);
    print("openssl cms -sign, one run per item", peerMs);
    std::printf("ratio (ours / openssl)               %.2f\n",
                stats(oursMs).median / stats(peerMs).median);
    std::printf("ratio without the token              %.3f\n",
                stats(restMs).median / stats(peerMs).median);
    std::printf("ratio with the key in memory         %.3f\n",
                stats(softwareMs).median / stats(peerMs).median);
    return 0;
}
