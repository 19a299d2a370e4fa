// The scan-progress record that the status reply shows: how far the current or
// last token scan through the driver modules has come and what each gave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace quilla {

struct DriverScan {
    std::string Name;        // last path element of the module's path
    int64_t DurationMS = 0;  // how long this driver's listing took
    int64_t Tokens = 0;      // tokens it reported
    std::string Error;       // its error text; empty on success

    bool operator==(const DriverScan&) const = default;
};

struct ScanProgress {
    bool Active = false;
    std::string Current;     // last path element of the driver being listed now
    int64_t Completed = 0;   // drivers finished in this scan
    int64_t Total = 0;       // drivers this scan visits
    int64_t DurationMS = 0;  // since the scan began while active; the whole scan after
    std::vector<DriverScan> Drivers;

    bool operator==(const ScanProgress&) const = default;
};

// {"name","durationMs","tokens","error" (left out when empty)}.
Json toJson(const DriverScan& d);
// {"active","current","completed","total","durationMs","drivers" (always an array)}.
Json toJson(const ScanProgress& p);

// One scan-progress record and the time its scan began, under one read-write
// lock that is a leaf lock: writers hold it exclusively, the snapshot shared.
// The process uses one through the free functions below; tests make their own
// with a fake clock.
class ScanTelemetry {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ScanTelemetry(Clock now = std::chrono::steady_clock::now);

    void begin(int64_t total);
    void current(std::string_view driverPath);
    void record(std::string_view driverPath, std::chrono::steady_clock::time_point listingStarted,
                int64_t tokens, const std::optional<Error>& err);
    void finish();
    ScanProgress snapshot() const;

  private:
    Clock now_;
    mutable std::shared_mutex mu_;
    ScanProgress progress_;
    std::chrono::steady_clock::time_point started_{};
};

// The process-wide record (the token router's scan writes, the status reads).
void beginDriverScan(int64_t total);
void currentDriverScan(std::string_view driverPath);
void recordDriverScan(std::string_view driverPath,
                      std::chrono::steady_clock::time_point listingStarted, int64_t tokens,
                      const std::optional<Error>& err);
void finishDriverScan();
ScanProgress driverScanSnapshot();

}  // namespace quilla
