// The token router: the agent's local view of every token behind every
// candidate driver module. Each driver operation runs in a token worker; each
// token gets a virtual slot id that is unique and stable for the life of the
// process, with a route back to its driver, native slot and serial number.
// All routers share one registry of driver modules and one lock, tokenModuleMu
// (token/globals.hpp), so one driver operation of the process runs at a time;
// a signing raises tokenInteractions so that a running scan yields to it.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "token/globals.hpp"
#include "token/records.hpp"
#include "token/token_access.hpp"
#include "token/token_worker.hpp"

namespace quilla {

// Where a virtual slot leads.
struct tokenRoute {
    std::string path;         // driver module
    uint64_t nativeSlot = 0;  // the driver's slot id
    std::string serial;       // the token's trimmed serial number
};

// One scan of one driver: its tokens (native slot in SlotID) and, per native
// slot, its certificates (absent when they could not be listed).
struct moduleScan {
    std::vector<TokenInfo> tokens;
    std::map<uint64_t, std::optional<std::vector<CertificateInfo>>> certificates;
};

// One driver module as the router sees it.
class tokenModule {
  public:
    virtual ~tokenModule() = default;
    virtual void Close() = 0;
    virtual Result<std::vector<CertificateInfo>> ListCertificates(uint64_t nativeSlot) = 0;
    virtual Result<std::vector<TokenInfo>> ListTokens() = 0;
    virtual Result<Bytes> SignHash(uint64_t nativeSlot, const std::string& pin, const Bytes& certID,
                                   const Bytes& digest) = 0;
};

// A driver module whose every operation runs in a token worker for its path.
class scopedTokenModule final : public tokenModule {
  public:
    explicit scopedTokenModule(std::string path) : path_(std::move(path)) {}
    void Close() override {}
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t nativeSlot) override;
    Result<std::vector<TokenInfo>> ListTokens() override;
    // Refused: signing needs the chosen identity (signSelected).
    Result<Bytes> SignHash(uint64_t nativeSlot, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override;

    // A worker "scan" with the certificates of every token.
    Result<moduleScan> scan(const WorkerDeadlines& deadlines = {});
    // A worker "sign" that re-checks the route's serial and the certificate first.
    Result<Bytes> signSelected(const tokenRoute& route, const CertificateInfo& cert,
                               const std::string& pin, const Bytes& digest,
                               const WorkerDeadlines& deadlines = {});
    Result<std::vector<CertificateInfo>> listCertificates(uint64_t nativeSlot,
                                                          const WorkerDeadlines& deadlines);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The process-wide registry, all under tokenModuleMu.
struct sharedTokenModule {
    std::shared_ptr<scopedTokenModule> module;
    int refs = 0;
};
extern std::map<std::string, sharedTokenModule> tokenModules;
// "%s:%d:%s" over driver path, native slot and serial -> virtual slot id.
extern std::map<std::string, uint64_t> tokenSlotIDs;
extern uint64_t nextTokenSlotID;
// Drivers that once returned a token without error; scanned first.
extern std::set<std::string> successfulDrivers;

// "scan yielded to signing", told apart by its code in the "token" domain.
extern const Error errScanYielded;
bool isScanYielded(const Error& e);

// The waits of a router or a PIN change (the token service hands out its own);
// every default is the agent's own, tests shorten them.
struct TokenTimings {
    std::chrono::milliseconds lockWait{10000};  // a signing's wait for tokenModuleMu
    std::chrono::milliseconds lockPoll{20};
    WorkerDeadlines worker;
};

// A signing or PIN change: raises tokenInteractions for its whole life (so a
// running scan stops before its next driver) and takes tokenModuleMu by trying
// every lockPoll for at most lockWait, both the caller's. When locked() is
// false the token is busy.
class tokenInteraction {
  public:
    explicit tokenInteraction(const TokenTimings& timings);
    tokenInteraction(const tokenInteraction&) = delete;
    tokenInteraction& operator=(const tokenInteraction&) = delete;

    bool locked() const { return lock_.owns_lock(); }
    std::chrono::milliseconds waited() const { return waited_; }

  private:
    TokenInteractionScope raised_;  // declared first: raised before the wait, lowered last
    std::unique_lock<std::mutex> lock_;
    std::chrono::milliseconds waited_{0};
};

class TokenReader final : public TokenAccess {
  public:
    ~TokenReader() override;
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    // Releases this router's modules; idempotent.
    void Close();

    // Scans every driver, without certificates.
    Result<std::vector<TokenInfo>> ListTokens() override;
    // Scans every driver with certificates (the token service's form).
    Result<std::vector<TokenInfo>> ScanTokens();
    // A copy of the cached certificates of a virtual slot.
    std::vector<CertificateInfo> scannedCertificates(uint64_t slotID);
    // Re-checks the token's presence, then lists its certificates and caches them.
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slotID) override;
    // Signs a digest with the cached certificate `certID` of the slot and
    // verifies the signature against it before returning it.
    Result<Bytes> SignHash(uint64_t slotID, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override;
    Result<Bytes> SignRawData(uint64_t slotID, const std::string& pin, const Bytes& certID,
                              const Bytes& data) override;

    // The module and route of a virtual slot after a worker scan shows the same
    // token still there. The caller holds tokenModuleMu.
    Result<std::pair<std::shared_ptr<scopedTokenModule>, tokenRoute>> route(uint64_t slotID);

    // The candidate driver paths, in order.
    std::vector<std::string> driverPaths() const { return paths_; }

  private:
    friend Result<std::shared_ptr<TokenReader>> newTokenReaderFromPaths(
        const std::vector<std::string>& paths, const TokenTimings& timings);
    TokenReader() = default;
    Result<std::vector<TokenInfo>> scanTokens(bool withCertificates);

    std::map<std::string, std::shared_ptr<scopedTokenModule>> modules_;
    std::vector<std::string> paths_;
    std::map<uint64_t, tokenRoute> routes_;
    std::map<uint64_t, std::vector<CertificateInfo>> certificates_;
    std::optional<std::vector<TokenInfo>> tokens_;
    TokenTimings timings_;
    bool closed_ = false;
};

// A router over the driver candidates (token/token_discovery.hpp) that begin
// with `preferred`.
Result<std::shared_ptr<TokenReader>> NewTokenReader(const std::string& preferred,
                                                    const TokenTimings& timings = {});
// A router over exactly these driver paths.
Result<std::shared_ptr<TokenReader>> newTokenReaderFromPaths(const std::vector<std::string>& paths,
                                                             const TokenTimings& timings = {});

// Verifies an RSA PKCS#1 v1.5 signature of a digest with `key`; the hash is
// named by the digest's length (20 SHA-1, 48 SHA-384, 64 SHA-512, else SHA-256).
Status verifyDigestSignature(EVP_PKEY* key, const Bytes& digest, const Bytes& signature);

}  // namespace quilla
