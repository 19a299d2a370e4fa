// libFuzzer target for the bridges' request readers, each through the same
// function its listener calls for every message of a connection. The first
// byte of an input chooses the bridge (eSigner, MISA, VNPT-CA, S-Invoice, by
// its value mod 4); the rest is the connection's messages, separated by the
// byte 0x1E (a message that starts with 0x1F is sent as binary). One fake
// token holds this process's key and certificate; the picker takes the first
// certificate, the PIN window answers at once, and no process is started.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/common/selection.hpp"
#include "bridges/esigner/commands.hpp"
#include "bridges/esigner/files.hpp"
#include "bridges/esigner/listener.hpp"
#include "bridges/misa/listener.hpp"
#include "bridges/sinvoice/commands.hpp"
#include "bridges/vnpt/commands.hpp"
#include "fuzz_identity.hpp"
#include "quiet_output.hpp"
#include "token/records.hpp"
#include "token/services.hpp"

using namespace quilla;

namespace {

class FuzzToken : public TokenAccess {
  public:
    Result<std::vector<TokenInfo>> ListTokens() override { return std::vector<TokenInfo>{}; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{};
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&,
                           const Bytes& digest) override {
        return fuzz::signDigest(digest.data(), digest.size());
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not used");
    }
};

const std::string& scratch() {
    static const std::string dir = [] {
        char path[] = "/tmp/quilla-bridges-fuzz-XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            std::abort();
        }
        ::setenv("HOME", path, 1);  // the S-Invoice trace goes there
        return std::string(path);
    }();
    return dir;
}

const std::vector<vnptIdentity>& identities() {
    static const std::vector<vnptIdentity> list = [] {
        vnptIdentity id;
        id.token.SlotID = 1;
        id.token.Label = "Fuzz";
        auto info = certificateInfoFromDer(fuzz::identity().der);
        if (!info) {
            std::abort();
        }
        id.cert = *info;
        id.cert.ID = {1};
        id.slot = 1;
        id.local = std::make_shared<FuzzToken>();
        id.mode = "local";
        return std::vector<vnptIdentity>{id};
    }();
    return list;
}

TokenService& service() {
    static TokenService* svc = [] {
        TokenServiceHooks th;
        th.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("no hardware while fuzzing");
        };
        th.signingMode = [] { return SigningModeView{}; };
        return new TokenService("/fuzz/none.so", th);
    }();
    return *svc;
}

void scripted(vnptSession& s) {
    s.enumerate = [](TokenService&) -> Result<std::vector<vnptIdentity>> { return identities(); };
    s.choose = [](const std::vector<vnptIdentity>&) -> Result<int64_t> { return 0; };
}

Status answerAtOnce(const std::string&, const std::string&, const std::string&, const std::string&,
                    const SignWithPIN& sign) {
    return sign("123456");
}

Result<Bytes> fakePdf(const Bytes& pdf, X509*, InvoiceSigner& signer) {
    auto signature = signer.Sign(Bytes(32, 7));
    if (!signature) {
        return std::unexpected(signature.error());
    }
    Bytes out = pdf;
    out.insert(out.end(), signature->begin(), signature->end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)scratch();
    (void)identities();
    quilla::fuzz::closeOutputDuringRuns(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int bridge = data[0] % 4;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> messages;
    for (size_t at = 0;;) {
        size_t sep = rest.find('\x1e', at);
        messages.push_back(rest.substr(at, sep == std::string_view::npos ? sep : sep - at));
        if (sep == std::string_view::npos) {
            break;
        }
        at = sep + 1;
    }
    TokenService& svc = service();

    esFileSession esigner;
    esigner.tempParent = scratch();
    esigner.chooser = [](bool) -> Result<std::string> { return fail("cancelled"); };
    esigner.hooks.enumerate = [](TokenService&) -> Result<std::vector<vnptIdentity>> {
        return identities();
    };
    esigner.hooks.choose = [](const std::vector<vnptIdentity>&) -> Result<int64_t> { return 0; };
    esigner.hooks.promptPINAndSign = answerAtOnce;
    esigner.hooks.signPDF = fakePdf;
    esigner.hooks.now = [] { return std::chrono::system_clock::now(); };

    vnptSession vnpt;
    scripted(vnpt);
    VNPTHooks vnptHooks = defaultVNPTHooks();
    vnptHooks.tokenPresent = [](TokenService&) { return true; };
    vnptHooks.promptPINAndSign = answerAtOnce;
    vnptHooks.signPDF = fakePdf;

    sinvoiceSession sinvoice;
    sinvoice.selection.showList = true;
    scripted(sinvoice.selection);
    sinvoice.sign = [](const vnptIdentity& identity, const std::vector<Bytes>& items,
                       const SinvoiceRecheck&) {
        return signSinvoiceItems("123456", items, identity);
    };

    for (std::string_view m : messages) {
        bool binary = !m.empty() && m[0] == '\x1f';
        if (binary) {
            m.remove_prefix(1);
        }
        switch (bridge) {
            case 0:
                (void)writeJsonCompact(esAnswerMessage(m, binary, esigner, svc));
                break;
            case 1:
                (void)writeJsonCompact(misaAnswerMessage(m, svc));
                break;
            case 2:
                (void)vnptAnswerMessage(m, vnpt, svc, vnptHooks);
                break;
            default: {
                sinvoiceRequest request;
                (void)sinvoiceResponseText(
                    sinvoiceAnswerMessage(m, binary, sinvoice, svc, request));
            }
        }
    }
    esigner.close();
    return 0;
}
