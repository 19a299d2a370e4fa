#include "token/reader.hpp"

#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/files.hpp"
#include "support/strings.hpp"
#include "token/globals.hpp"
#include "token/sign_activity.hpp"
#include "token/token_discovery.hpp"
#include "token/token_scan_status.hpp"
#include "token/token_worker.hpp"

namespace quilla {

std::map<std::string, sharedTokenModule> tokenModules;
std::map<std::string, uint64_t> tokenSlotIDs;
uint64_t nextTokenSlotID = 1;
std::set<std::string> successfulDrivers;
namespace {
constexpr int64_t kScanYieldedCode = 1;  // in the "token" domain
}  // namespace

const Error errScanYielded = Error("scan yielded to signing").withCode("token", kScanYieldedCode);

bool isScanYielded(const Error& e) {
    return e.code("token") == kScanYieldedCode;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Fn(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

std::string slotKey(const std::string& path, uint64_t nativeSlot, const std::string& serial) {
    return path + ":" + std::to_string(nativeSlot) + ":" + serial;
}

tokenWorkerRequest workerRequest(const std::string& operation, const std::string& path) {
    tokenWorkerRequest r;
    r.Operation = operation;
    r.Path = path;
    return r;
}

bool validDigestLength(size_t n) {
    return n == 20 || n == 32 || n == 48 || n == 64;
}

}  // namespace

// ---- token interactions ------------------------------------------------------

tokenInteraction::tokenInteraction(const TokenTimings& timings)
    : lock_(tokenModuleMu, std::defer_lock) {
    auto started = SteadyClock::now();
    while (!lock_.try_lock()) {
        if (SteadyClock::now() - started > timings.lockWait) {
            break;
        }
        std::this_thread::sleep_for(timings.lockPoll);
    }
    waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
}

// ---- scopedTokenModule -----------------------------------------------------

Result<moduleScan> scopedTokenModule::scan(const WorkerDeadlines& deadlines) {
    auto r = callTokenWorker(workerRequest("scan", path_), deadlines);
    if (!r.ok()) {
        return fail(*r.error);
    }
    moduleScan out;
    out.tokens = r.reply.Tokens.value_or(std::vector<TokenInfo>{});
    out.certificates = std::move(r.reply.Certificates);
    return out;
}

Result<std::vector<TokenInfo>> scopedTokenModule::ListTokens() {
    auto s = scan();
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::move(s->tokens);
}

Result<std::vector<CertificateInfo>> scopedTokenModule::ListCertificates(uint64_t nativeSlot) {
    return listCertificates(nativeSlot, {});
}

Result<std::vector<CertificateInfo>> scopedTokenModule::listCertificates(
    uint64_t nativeSlot, const WorkerDeadlines& deadlines) {
    auto request = workerRequest("certificates", path_);
    request.Slot = nativeSlot;
    auto r = callTokenWorker(request, deadlines);
    if (!r.ok()) {
        return fail(*r.error);
    }
    auto it = r.reply.Certificates.find(nativeSlot);
    if (it == r.reply.Certificates.end() || !it->second) {
        return std::vector<CertificateInfo>{};
    }
    return std::move(*it->second);
}

Result<Bytes> scopedTokenModule::SignHash(uint64_t, const std::string&, const Bytes&,
                                          const Bytes&) {
    return fail("selected token identity required");
}

Result<Bytes> scopedTokenModule::signSelected(const tokenRoute& route, const CertificateInfo& cert,
                                              const std::string& pin, const Bytes& digest,
                                              const WorkerDeadlines& deadlines) {
    setSignPhase(kSignPhaseSigning, kSignMessageSigningUSB);
    auto request = workerRequest("sign", path_);
    request.Slot = route.nativeSlot;
    request.Serial = route.serial;
    request.Cert = cert;
    request.PIN = pin;
    request.Digest = digest;
    auto r = callTokenWorker(request, deadlines);
    if (!r.ok()) {
        return fail(*r.error);
    }
    return std::move(r.reply.Signature);
}

// ---- construction and release ----------------------------------------------

Result<std::shared_ptr<TokenReader>> newTokenReaderFromPaths(const std::vector<std::string>& paths,
                                                             const TokenTimings& timings) {
    if (paths.empty()) {
        return fail("không tìm thấy middleware USB; cài middleware macOS của nhà cung cấp");
    }
    std::shared_ptr<TokenReader> reader(new TokenReader());
    reader->timings_ = timings;
    for (const auto& path : paths) {
        auto& entry = tokenModules[path];
        if (!entry.module) {
            entry.module = std::make_shared<scopedTokenModule>(path);
            entry.refs = 0;
        }
        entry.refs++;
        reader->modules_[path] = entry.module;
        reader->paths_.push_back(path);
    }
    return reader;
}

Result<std::shared_ptr<TokenReader>> NewTokenReader(const std::string& preferred,
                                                    const TokenTimings& timings) {
    std::lock_guard lock(tokenModuleMu);
    return newTokenReaderFromPaths(driverCandidates(preferred), timings);
}

// A closed reader holds nothing in the registry, so dropping it never waits for
// tokenModuleMu: the last reference may go while a signing or scan holds it.
// No other thread can see closed_ here: this was the last reference.
TokenReader::~TokenReader() {
    if (!closed_) {
        Close();
    }
}

void TokenReader::Close() {
    std::lock_guard lock(tokenModuleMu);
    if (closed_) {
        return;
    }
    closed_ = true;
    for (const auto& path : paths_) {
        auto it = tokenModules.find(path);
        if (it == tokenModules.end()) {
            continue;
        }
        if (--it->second.refs <= 0) {
            it->second.module->Close();
            tokenModules.erase(it);
        }
    }
}

// ---- scanning ----------------------------------------------------------------

Result<std::vector<TokenInfo>> TokenReader::ListTokens() {
    return scanTokens(false);
}

Result<std::vector<TokenInfo>> TokenReader::ScanTokens() {
    return scanTokens(true);
}

std::vector<CertificateInfo> TokenReader::scannedCertificates(uint64_t slotID) {
    std::lock_guard lock(tokenModuleMu);
    auto it = certificates_.find(slotID);
    return it == certificates_.end() ? std::vector<CertificateInfo>{} : it->second;
}

Result<std::vector<TokenInfo>> TokenReader::scanTokens(bool withCertificates) {
    std::lock_guard lock(tokenModuleMu);
    if (closed_) {
        return fail("token reader closed; scan again");
    }
    std::vector<std::string> order = paths_;
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return successfulDrivers.contains(a) && !successfulDrivers.contains(b);
    });
    beginDriverScan(static_cast<int64_t>(order.size()));
    std::set<std::string> seen;
    std::map<uint64_t, tokenRoute> routes;
    std::map<uint64_t, std::vector<CertificateInfo>> certificates;
    std::vector<TokenInfo> result;
    std::vector<std::string> failures;
    for (const auto& path : order) {
        if (tokenInteractions.load() > 0) {
            finishDriverScan();
            if (!withCertificates && tokens_) {
                return *tokens_;
            }
            return fail(errScanYielded);
        }
        currentDriverScan(path);
        auto started = SteadyClock::now();
        auto module = modules_.at(path);
        auto scanned = module->scan(timings_.worker);
        std::optional<Error> err;
        if (!scanned) {
            err = scanned.error();
        }
        recordDriverScan(path, started, scanned ? static_cast<int64_t>(scanned->tokens.size()) : 0,
                         err);
        if (!scanned) {
            failures.push_back(Error::wrap(lastPathElement(path) + ": %w", *err).text());
            continue;
        }
        if (!scanned->tokens.empty()) {
            successfulDrivers.insert(path);
        }
        for (const auto& t : scanned->tokens) {
            std::string key = t.Manufacturer + std::string(1, '\0') + t.SerialNumber;
            if (!t.SerialNumber.empty() && seen.contains(key)) {
                continue;
            }
            uint64_t nativeSlot = t.SlotID;
            std::string idKey = slotKey(path, nativeSlot, t.SerialNumber);
            auto found = tokenSlotIDs.find(idKey);
            uint64_t virtualID;
            if (found == tokenSlotIDs.end()) {
                virtualID = nextTokenSlotID++;
                tokenSlotIDs[idKey] = virtualID;
            } else {
                virtualID = found->second;
            }
            routes[virtualID] = tokenRoute{path, nativeSlot, t.SerialNumber};
            if (withCertificates) {
                auto c = scanned->certificates.find(nativeSlot);
                if (c != scanned->certificates.end() && c->second) {
                    certificates[virtualID] = *c->second;
                } else {
                    certificates.erase(virtualID);
                }
            }
            TokenInfo out = t;
            out.NativeSlot = nativeSlot;
            out.SlotID = virtualID;
            out.DriverPath = path;
            result.push_back(std::move(out));
            if (!t.SerialNumber.empty()) {
                seen.insert(key);
            }
        }
    }
    routes_ = std::move(routes);
    tokens_ = result;
    if (withCertificates) {
        certificates_ = std::move(certificates);
    }
    finishDriverScan();
    if (!result.empty() || failures.empty()) {
        return result;
    }
    std::string joined;
    for (const auto& f : failures) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += f;
    }
    return fail(joined);
}

// ---- one token ---------------------------------------------------------------

Result<std::pair<std::shared_ptr<scopedTokenModule>, tokenRoute>> TokenReader::route(
    uint64_t slotID) {
    if (closed_) {
        return fail("token reader closed; scan again");
    }
    auto r = routes_.find(slotID);
    if (r == routes_.end()) {
        return fail("USB đã thay đổi; vui lòng quét và chọn lại chứng thư");
    }
    auto m = modules_.find(r->second.path);
    if (m == modules_.end()) {
        return fail("USB đã thay đổi; vui lòng quét và chọn lại chứng thư");
    }
    auto scanned = m->second->scan(timings_.worker);
    if (!scanned) {
        return std::unexpected(scanned.error());
    }
    for (const auto& t : scanned->tokens) {
        if (t.SlotID == r->second.nativeSlot && t.SerialNumber == r->second.serial) {
            return std::make_pair(m->second, r->second);
        }
    }
    return fail("USB đã bị rút hoặc thay thế; vui lòng quét lại");
}

Result<std::vector<CertificateInfo>> TokenReader::ListCertificates(uint64_t slotID) {
    std::lock_guard lock(tokenModuleMu);
    auto routed = route(slotID);
    if (!routed) {
        return std::unexpected(routed.error());
    }
    auto certs = routed->first->listCertificates(routed->second.nativeSlot, timings_.worker);
    if (certs) {
        certificates_[slotID] = *certs;
    }
    return certs;
}

Status verifyDigestSignature(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
    const EVP_MD* md = digest.size() == 20   ? EVP_sha1()
                       : digest.size() == 48 ? EVP_sha384()
                       : digest.size() == 64 ? EVP_sha512()
                                             : EVP_sha256();
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
        return fail("crypto/rsa: unsupported key");
    }
    if (signature.empty() || EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(),
                                             digest.data(), digest.size()) != 1) {
        return fail("crypto/rsa: verification error");
    }
    return {};
}

Result<Bytes> TokenReader::SignHash(uint64_t slotID, const std::string& pin, const Bytes& certID,
                                    const Bytes& digest) {
    tokenInteraction interaction(timings_);
    if (!interaction.locked()) {
        return fail("USB đang bận quét hoặc ký; yêu cầu đã kết thúc, vui lòng thử lại");
    }
    driverTrace(strformat("operation=sign_lock wait_ms=%lld",
                          static_cast<long long>(interaction.waited().count())));
    if (certID.empty()) {
        return fail("chứng thư thiếu CKA_ID");
    }
    if (!validDigestLength(digest.size())) {
        return fail("unsupported digest length");
    }
    if (closed_) {
        return fail("token reader closed");
    }
    auto r = routes_.find(slotID);
    if (r == routes_.end()) {
        return fail("USB đã thay đổi; hãy chọn lại chứng thư");
    }
    auto m = modules_.find(r->second.path);
    if (m == modules_.end()) {
        return fail("middleware không còn khả dụng");
    }
    const CertificateInfo* chosen = nullptr;
    if (auto cached = certificates_.find(slotID); cached != certificates_.end()) {
        for (const auto& c : cached->second) {
            if (c.ID != certID) {
                continue;
            }
            if (chosen != nullptr) {
                return fail("ambiguous certificate ID");
            }
            chosen = &c;
        }
    }
    if (chosen == nullptr) {
        return fail("hãy đọc và chọn chứng thư trước khi ký");
    }
    const unsigned char* p = chosen->Raw.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chosen->Raw.size())));
    if (!cert) {
        return fail("x509: malformed certificate");
    }
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return fail("token requires RSA certificate");
    }
    CertificateInfo selected = *chosen;
    auto signature = m->second->signSelected(r->second, selected, pin, digest, timings_.worker);
    if (!signature) {
        return signature;
    }
    if (auto v = verifyDigestSignature(key, digest, *signature); !v) {
        return failWrap("token signature verification failed: %w", v.error());
    }
    return signature;
}

Result<Bytes> TokenReader::SignRawData(uint64_t slotID, const std::string& pin, const Bytes& certID,
                                       const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return SignHash(slotID, pin, certID, digest);
}

}  // namespace quilla
