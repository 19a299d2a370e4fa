// The token service: the agent's one process-wide view of which tokens and
// certificates are present. Its status poller refreshes a cached status and
// the cached local signing identities only when something happened (start, a
// reader or card change, a rescan, a mode switch, every 30 s while signing
// online); the status route and every signing path read the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "token/pcsc_status.hpp"
#include "token/reader.hpp"
#include "token/records.hpp"
#include "token/sign_activity.hpp"
#include "token/token_access.hpp"
#include "token/token_scan_status.hpp"

namespace quilla {

class RemoteTokenReader;

// The status reply.
struct TokenStatus {
    quilla::ScanProgress ScanProgress;
    std::vector<SmartCardReader> Readers;
    std::string ReaderError;
    quilla::SignActivity SignActivity;
    bool Scanning = false;
    std::string TokenLabel;
    std::string TokenManufacturer;
    std::string TokenModel;
    std::string TokenSerial;
    bool Connected = false;
    int64_t SlotCount = 0;
    std::string CertSubject;
    std::string CertIssuer;
    std::string CertSerial;
    std::string CertExpiry;  // YYYY-MM-DD
    bool DLLLoaded = false;
    std::string DLLPath;
    std::string SignMode;
    std::string RemoteHost;
    std::string Error;

    bool operator==(const TokenStatus&) const = default;
};

// Keys as the status route writes them; readerError, remoteHost and error are
// left out when empty.
Json toJson(const TokenStatus& s);

inline constexpr const char* kStatusScanning = "Đang quét USB...";
inline constexpr const char* kStatusRemoteConnecting = "Đang kết nối Token từ xa qua Hub...";
inline constexpr const char* kStatusNoToken = "Chưa nhận được USB Token";
inline constexpr const char* kStatusScanFailedPrefix = "Chưa đọc được Token: ";

// The stable id of a plugged token: lower-case hex SHA-256 of
// "<driver path>/<native slot>/<serial>".
std::string usbTokenID(const TokenInfo& token);

// One signing identity: one certificate on one token, with the reader that
// signs for it. Exactly one of `local` and `remote` is set.
struct vnptIdentity {
    TokenInfo token;
    CertificateInfo cert;
    uint64_t slot = 0;  // the token's virtual slot id
    std::shared_ptr<TokenAccess> local;
    std::shared_ptr<RemoteTokenReader> remote;
    std::string mode;  // "local" or "online"
};

// What a refresh needs of the local token router.
class LocalTokenRouter {
  public:
    virtual ~LocalTokenRouter() = default;
    // Lists the tokens of every driver with their certificates.
    virtual Result<std::vector<TokenInfo>> ScanTokens() = 0;
    // True for the error of a scan that gave way to a signing.
    virtual bool scanYielded(const Error& err) const = 0;
    // Certificates the last scan cached for a virtual slot, in token order.
    virtual std::vector<CertificateInfo> scannedCertificates(uint64_t slotID) = 0;
    virtual void Close() = 0;
    // The router as the signing identities use it.
    virtual std::shared_ptr<TokenAccess> access() = 0;
};

// The signing mode as the service sees it, copied under its lock.
struct SigningModeView {
    std::string mode = "local";
    std::shared_ptr<RemoteTokenReader> remote;  // set only in online mode
    std::shared_ptr<TokenAccess> remoteAccess;  // the same reader, as TokenAccess
    std::string remoteHostID;
};

// How the service reaches the token router and the signing mode; the
// defaults are the process's own.
struct TokenServiceHooks {
    std::function<Result<std::shared_ptr<LocalTokenRouter>>(const std::string& dllPath)>
        newTokenReader;
    std::function<SigningModeView()> signingMode;
};

// The status poller's pace, and the token lock wait and worker deadlines of
// the routers and PIN changes the service makes; every default is the agent's
// own, tests shorten them.
struct TokenServiceTimings {
    std::chrono::milliseconds pollTick{1000};
    std::chrono::milliseconds changeSettle{250};  // after a reader change, before the refresh
    std::chrono::milliseconds onlineRefresh{30000};
    TokenTimings token;
};
// The process's own hooks; their routers use `timings`.
TokenServiceHooks defaultTokenServiceHooks(const TokenTimings& timings = {});
// The process's token router as a refresh uses it.
std::shared_ptr<LocalTokenRouter> localTokenRouter(std::shared_ptr<TokenReader> reader);

class TokenService : public std::enable_shared_from_this<TokenService> {
  public:
    // Makes the service with the initial status and starts its status poller.
    static std::shared_ptr<TokenService> NewTokenService(const std::string& dllPath,
                                                         const TokenServiceTimings& timings = {});

    // Without a poller (tests and NewTokenService).
    TokenService(std::string dllPath, TokenServiceHooks hooks, TokenServiceTimings timings = {});
    TokenService(const TokenService&) = delete;
    TokenService& operator=(const TokenService&) = delete;

    TokenStatus GetStatus();

    // Starts the poller task (once); it ends within a tick of the service's end.
    void startStatusPoller();
    // One refresh; false when it gave way to a signing and must run again.
    bool updateHardwareStatus();

    // What the USB token routes see, taken together under statusMu.
    struct USBView {
        std::vector<TokenInfo> tokens;
        bool current = false;
        std::string selected;
    };
    USBView usbView();
    // Stores `id` as the selected USB when the snapshot is current and a local
    // token has that id.
    bool selectUSB(const std::string& id);

    // What listVNPTIdentities reads, taken together under statusMu.
    struct IdentityView {
        std::vector<vnptIdentity> identities;
        bool scanning = false;
        bool scanned = false;
        bool current = false;
        std::string selected;
        size_t localTokens = 0;
    };
    IdentityView identityView();

    SigningModeView signingMode() const { return hooks_.signingMode(); }
    const std::string& dllPath() const { return dllPath_; }
    // The waits of the routers and PIN changes this service stands for.
    const TokenTimings& tokenTimings() const { return timings_.token; }

  private:
    // Caller holds statusMu.
    bool snapshotCurrent() const;
    void store(TokenStatus status, std::vector<vnptIdentity> identities,
               std::vector<TokenInfo> tokens, uint64_t revision);
    static void pollerLoop(std::weak_ptr<TokenService> weak);

    // Guarded by statusMu.
    std::string selectedUSB;
    std::vector<TokenInfo> localTokens;
    std::vector<vnptIdentity> vnptIdentities;
    std::chrono::system_clock::time_point vnptScannedAt{};
    uint64_t scanRevision = 0;
    bool eventSnapshot = false;
    TokenStatus cachedStatus;
    mutable std::shared_mutex statusMu;

    const std::string dllPath_;
    TokenServiceHooks hooks_;
    const TokenServiceTimings timings_;

    // Guarded by mu: one refresh at a time.
    std::shared_ptr<LocalTokenRouter> reader;
    std::mutex mu;

    std::once_flag pollerStarted_;
};

// The process-wide service, set by the agent's start-up before anything uses it.
extern std::shared_ptr<TokenService> globalTokenSvc;

}  // namespace quilla
