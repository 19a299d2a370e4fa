#include "token/services.hpp"

#include <exception>
#include <utility>

#include "support/digest.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "token/globals.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"
#include "token/signing_mode.hpp"

namespace quilla {

std::shared_ptr<TokenService> globalTokenSvc;

namespace {

// The date part of the time, as the certificate's time carries it (UTC).
void setTokenFields(TokenStatus& s, const TokenInfo& t) {
    s.TokenLabel = t.Label;
    s.TokenManufacturer = t.Manufacturer;
    s.TokenModel = t.Model;
    s.TokenSerial = t.SerialNumber;
}

void setCertFields(TokenStatus& s, const CertificateInfo& c) {
    s.CertSubject = c.Subject;
    s.CertIssuer = c.Issuer;
    s.CertSerial = c.SerialNumber;
    s.CertExpiry = utcDate(c.NotAfter);
}

}  // namespace

namespace {

// The process's token router as a refresh uses it.
class RouterAdapter final : public LocalTokenRouter {
  public:
    explicit RouterAdapter(std::shared_ptr<TokenReader> reader) : reader_(std::move(reader)) {}
    Result<std::vector<TokenInfo>> ScanTokens() override { return reader_->ScanTokens(); }
    bool scanYielded(const Error& err) const override { return isScanYielded(err); }
    std::vector<CertificateInfo> scannedCertificates(uint64_t slotID) override {
        return reader_->scannedCertificates(slotID);
    }
    void Close() override { reader_->Close(); }
    std::shared_ptr<TokenAccess> access() override { return reader_; }

  private:
    std::shared_ptr<TokenReader> reader_;
};

}  // namespace

std::shared_ptr<LocalTokenRouter> localTokenRouter(std::shared_ptr<TokenReader> reader) {
    return std::make_shared<RouterAdapter>(std::move(reader));
}

TokenServiceHooks defaultTokenServiceHooks(const TokenTimings& timings) {
    TokenServiceHooks h;
    h.newTokenReader =
        [timings](const std::string& dllPath) -> Result<std::shared_ptr<LocalTokenRouter>> {
        auto reader = NewTokenReader(dllPath, timings);
        if (!reader) {
            return fail(reader.error());
        }
        return localTokenRouter(std::move(*reader));
    };
    h.signingMode = [] {
        SigningModeSnapshot snap = snapshotSigningMode();
        SigningModeView v;
        v.mode = snap.mode;
        v.remote = snap.remote;
        v.remoteAccess = snap.remote;
        v.remoteHostID = snap.remote ? snap.remote->GetHostID() : std::string();
        return v;
    };
    return h;
}

Json toJson(const TokenStatus& s) {
    Json j = Json::object();
    j["scanProgress"] = toJson(s.ScanProgress);
    j["readers"] = toJson(s.Readers);
    if (!s.ReaderError.empty()) {
        j["readerError"] = s.ReaderError;
    }
    j["signActivity"] = toJson(s.SignActivity);
    j["scanning"] = s.Scanning;
    j["tokenLabel"] = s.TokenLabel;
    j["tokenManufacturer"] = s.TokenManufacturer;
    j["tokenModel"] = s.TokenModel;
    j["tokenSerial"] = s.TokenSerial;
    j["connected"] = s.Connected;
    j["slotCount"] = s.SlotCount;
    j["certSubject"] = s.CertSubject;
    j["certIssuer"] = s.CertIssuer;
    j["certSerial"] = s.CertSerial;
    j["certExpiry"] = s.CertExpiry;
    j["dllLoaded"] = s.DLLLoaded;
    j["dllPath"] = s.DLLPath;
    j["signMode"] = s.SignMode;
    if (!s.RemoteHost.empty()) {
        j["remoteHost"] = s.RemoteHost;
    }
    if (!s.Error.empty()) {
        j["error"] = s.Error;
    }
    return j;
}

std::string usbTokenID(const TokenInfo& token) {
    return sha256Hex(strformat("%s/%llu/%s", token.DriverPath.c_str(),
                               static_cast<unsigned long long>(token.NativeSlot),
                               token.SerialNumber.c_str()));
}

TokenService::TokenService(std::string dllPath, TokenServiceHooks hooks,
                           TokenServiceTimings timings)
    : dllPath_(std::move(dllPath)), hooks_(std::move(hooks)), timings_(timings) {
    cachedStatus.DLLPath = dllPath_;
    cachedStatus.SignMode = "local";
    cachedStatus.Connected = false;
    cachedStatus.Scanning = true;
    cachedStatus.Error = kStatusScanning;
}

std::shared_ptr<TokenService> TokenService::NewTokenService(const std::string& dllPath,
                                                            const TokenServiceTimings& timings) {
    auto svc =
        std::make_shared<TokenService>(dllPath, defaultTokenServiceHooks(timings.token), timings);
    svc->startStatusPoller();
    return svc;
}

void TokenService::startStatusPoller() {
    std::call_once(pollerStarted_, [this] {
        std::thread([weak = weak_from_this()] { pollerLoop(weak); }).detach();
    });
}

// The poller holds the service only while it works with it, so a service that
// is dropped (tests) ends its poller within a tick; the process's own service
// lives as long as the process.
void TokenService::pollerLoop(std::weak_ptr<TokenService> weak) {
    TokenServiceTimings timings;
    if (auto self = weak.lock()) {
        timings = self->timings_;
    }
    bool pending = true;
    auto lastRefresh = std::chrono::steady_clock::time_point{};
    auto nextTick = std::chrono::steady_clock::now() + timings.pollTick;
    for (;;) {
        if (pending && sinvoiceSigningActive.load() == 0 && tokenInteractions.load() == 0) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            pending = false;
            try {
                pending = !self->updateHardwareStatus();
            } catch (const std::exception& e) {
                logf("[USB] scan failed: %s", e.what());
                pending = false;
            } catch (...) {
                logf("[USB] scan failed: unknown failure");
                pending = false;
            }
            lastRefresh = std::chrono::steady_clock::now();
        }
        auto now = std::chrono::steady_clock::now();
        if (nextTick <= now) {
            // A tick missed while refreshing counts once, as a ticker drops ticks.
            nextTick = now;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
        if (smartCardChanges.waitFor(wait)) {
            std::this_thread::sleep_for(timings.changeSettle);
            smartCardChanges.tryTake();
            pending = true;
            continue;
        }
        nextTick += timings.pollTick;
        auto self = weak.lock();
        if (!self) {
            return;
        }
        SigningModeView m = self->hooks_.signingMode();
        if (m.mode == "online" && m.remoteAccess &&
            std::chrono::steady_clock::now() - lastRefresh >= timings.onlineRefresh) {
            pending = true;
        }
    }
}

bool TokenService::snapshotCurrent() const {
    return eventSnapshot && scanRevision == hardwareRevision.load();
}

void TokenService::store(TokenStatus status, std::vector<vnptIdentity> identities,
                         std::vector<TokenInfo> tokens, uint64_t revision) {
    // The replaced identities may hold the last reference to a token router, whose
    // release can wait for tokenModuleMu: they go only after statusMu is released.
    std::vector<vnptIdentity> replaced;
    {
        std::unique_lock lock(statusMu);
        cachedStatus = std::move(status);
        replaced = std::exchange(vnptIdentities, std::move(identities));
        localTokens = std::move(tokens);
        scanRevision = revision;
        eventSnapshot = true;
        vnptScannedAt = std::chrono::system_clock::now();
    }
}

bool TokenService::updateHardwareStatus() {
    uint64_t revision = hardwareRevision.load();
    if (sinvoiceSigningActive.load() != 0 || tokenInteractions.load() > 0) {
        return false;
    }
    std::lock_guard refresh(mu);

    TokenStatus status;
    status.DLLPath = dllPath_;
    status.DLLLoaded = reader != nullptr;
    SigningModeView m = hooks_.signingMode();
    status.SignMode = m.mode;

    if (m.mode == "online" && m.remoteAccess) {
        status.SignMode = "online";
        status.RemoteHost = m.remoteHostID;
        auto tokens = m.remoteAccess->ListTokens();
        if (!tokens || tokens->empty()) {
            status.Connected = false;
            status.Error = kStatusRemoteConnecting;
        } else {
            status.Connected = true;
            status.SlotCount = static_cast<int64_t>(tokens->size());
            setTokenFields(status, tokens->front());
            auto certs = m.remoteAccess->ListCertificates(tokens->front().SlotID);
            if (certs && !certs->empty()) {
                setCertFields(status, certs->front());
            }
        }
        store(std::move(status), {}, {}, revision);
        return true;
    }

    if (!reader) {
        auto made = hooks_.newTokenReader(dllPath_);
        if (!made) {
            status.Error = "Driver error: " + made.error().text();
            store(std::move(status), {}, {}, revision);
            return true;
        }
        reader = std::move(*made);
        status.DLLLoaded = true;
    }

    auto tokens = reader->ScanTokens();
    if (!tokens && reader->scanYielded(tokens.error())) {
        return false;
    }
    if (!tokens || tokens->empty()) {
        reader->Close();
        reader.reset();
        if (auto fresh = hooks_.newTokenReader(dllPath_)) {
            reader = std::move(*fresh);
        }
        status.Connected = false;
        status.Error = tokens ? std::string(kStatusNoToken)
                              : std::string(kStatusScanFailedPrefix) + tokens.error().text();
        store(std::move(status), {}, {}, revision);
        return true;
    }

    status.Connected = true;
    status.DLLLoaded = true;
    status.DLLPath = tokens->front().DriverPath;
    status.SlotCount = static_cast<int64_t>(tokens->size());
    setTokenFields(status, tokens->front());
    std::vector<vnptIdentity> identities;
    std::shared_ptr<TokenAccess> access = reader->access();
    for (const auto& t : *tokens) {
        for (const auto& c : reader->scannedCertificates(t.SlotID)) {
            identities.push_back(vnptIdentity{t, c, t.SlotID, access, nullptr, "local"});
            if (status.CertSubject.empty()) {
                setCertFields(status, c);
            }
        }
    }
    store(std::move(status), std::move(identities), *tokens, revision);
    return true;
}

TokenStatus TokenService::GetStatus() {
    std::shared_lock lock(statusMu);
    TokenStatus s = cachedStatus;
    SigningModeView m = hooks_.signingMode();
    if (m.mode == "local" && !selectedUSB.empty()) {
        setTokenFields(s, TokenInfo{});
        s.CertSubject.clear();
        s.CertIssuer.clear();
        s.CertSerial.clear();
        s.CertExpiry.clear();
        s.Connected = false;
        for (const auto& t : localTokens) {
            if (usbTokenID(t) != selectedUSB) {
                continue;
            }
            setTokenFields(s, t);
            s.Connected = true;
            for (const auto& id : vnptIdentities) {
                if (id.slot == t.SlotID) {
                    setCertFields(s, id.cert);
                    break;
                }
            }
            break;
        }
    }
    SmartCardSnapshot readers = smartCardSnapshot();
    s.Readers = std::move(readers.readers);
    s.ReaderError = std::move(readers.error);
    s.ScanProgress = driverScanSnapshot();
    s.SignActivity = currentSignActivity();
    s.SignMode = m.mode;
    if (m.mode == "online" && m.remoteAccess) {
        s.RemoteHost = m.remoteHostID;
    }
    return s;
}

TokenService::USBView TokenService::usbView() {
    std::shared_lock lock(statusMu);
    return USBView{localTokens, snapshotCurrent(), selectedUSB};
}

bool TokenService::selectUSB(const std::string& id) {
    std::unique_lock lock(statusMu);
    if (!snapshotCurrent()) {
        return false;
    }
    for (const auto& t : localTokens) {
        if (usbTokenID(t) == id) {
            selectedUSB = id;
            return true;
        }
    }
    return false;
}

TokenService::IdentityView TokenService::identityView() {
    std::shared_lock lock(statusMu);
    IdentityView v;
    v.identities = vnptIdentities;
    v.scanning = cachedStatus.Scanning;
    v.scanned = vnptScannedAt != std::chrono::system_clock::time_point{};
    v.current = snapshotCurrent();
    v.selected = selectedUSB;
    v.localTokens = localTokens.size();
    return v;
}

}  // namespace quilla
