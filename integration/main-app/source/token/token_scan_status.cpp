/*
 * Keeps the progress of a token scan in memory and turns it into JSON. The scanning code calls
 * begin, then current and record for the drivers, then finish, while other threads may take a
 * snapshot at any point. A snapshot is a full copy, so its reader holds no lock while using it.
 * The free functions at the end pass everything to one shared instance.
 */
#include "token/token_scan_status.hpp"

#include <mutex>
#include <utility>

#include "support/files.hpp"

namespace quilla {

Json toJson(const DriverScan& d) {
    Json j = Json::object();
    j["name"] = d.Name;
    j["durationMs"] = d.DurationMS;
    j["tokens"] = d.Tokens;
    if (!d.Error.empty()) {
        j["error"] = d.Error;
    }
    return j;
}

Json toJson(const ScanProgress& p) {
    Json j = Json::object();
    j["active"] = p.Active;
    j["current"] = p.Current;
    j["completed"] = p.Completed;
    j["total"] = p.Total;
    j["durationMs"] = p.DurationMS;
    Json drivers = Json::array();
    for (const auto& d : p.Drivers) {
        drivers.push_back(toJson(d));
    }
    j["drivers"] = std::move(drivers);
    return j;
}

namespace {
// Fractions are cut off, so 1.9 ms counts as 1.
int64_t wholeMillis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

ScanTelemetry::ScanTelemetry(Clock now) : now_(std::move(now)) {}

// Replaces the whole record, so the rows of the previous scan stay visible until the next one
// begins.
void ScanTelemetry::begin(int64_t total) {
    std::unique_lock lock(mu_);
    started_ = now_();
    progress_ = ScanProgress{};
    progress_.Active = true;
    progress_.Total = total;
}

void ScanTelemetry::current(std::string_view driverPath) {
    // The name is worked out before the lock is taken, which keeps the exclusive section down to a
    // move.
    std::string name = lastPathElement(driverPath);
    std::unique_lock lock(mu_);
    progress_.Current = std::move(name);
}

void ScanTelemetry::record(std::string_view driverPath,
                           std::chrono::steady_clock::time_point listingStarted, int64_t tokens,
                           const std::optional<Error>& err) {
    DriverScan row{lastPathElement(driverPath), wholeMillis(now_() - listingStarted), tokens,
                   err ? err->text() : std::string()};
    std::unique_lock lock(mu_);
    progress_.Drivers.push_back(std::move(row));
    progress_.Completed++;
}

void ScanTelemetry::finish() {
    std::unique_lock lock(mu_);
    // Fixes the duration; later snapshots return this value unchanged.
    progress_.DurationMS = wholeMillis(now_() - started_);
    progress_.Active = false;
    progress_.Current.clear();
}

ScanProgress ScanTelemetry::snapshot() const {
    std::shared_lock lock(mu_);
    ScanProgress copy = progress_;
    // During a scan the stored duration is still 0, so the running time is computed into the copy.
    // A shared lock is enough because progress_ itself is not written.
    if (copy.Active) {
        copy.DurationMS = wholeMillis(now_() - started_);
    }
    return copy;
}

namespace {
ScanTelemetry& scanTelemetry() {
    // Created on first use; the language makes that initialisation run once even when threads race
    // for it.
    static ScanTelemetry telemetry;
    return telemetry;
}
}  // namespace

void beginDriverScan(int64_t total) {
    scanTelemetry().begin(total);
}
void currentDriverScan(std::string_view driverPath) {
    scanTelemetry().current(driverPath);
}
void recordDriverScan(std::string_view driverPath,
                      std::chrono::steady_clock::time_point listingStarted, int64_t tokens,
                      const std::optional<Error>& err) {
    scanTelemetry().record(driverPath, listingStarted, tokens, err);
}
void finishDriverScan() {
    scanTelemetry().finish();
}
ScanProgress driverScanSnapshot() {
    return scanTelemetry().snapshot();
}

}  // namespace quilla
