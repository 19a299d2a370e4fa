// The smart-card reader watcher: keeps the list of readers (each with a
// card-present flag) and the text of the last PC/SC failure, and on every
// change raises hardwareRevision and nudges smartCardChanges (token/globals.hpp).
#pragma once

#include <chrono>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace quilla {

struct SmartCardReader {
    std::string Name;  // as PC/SC lists it
    bool Present = false;

    bool operator==(const SmartCardReader&) const = default;
};

// {"name","present"}.
Json toJson(const SmartCardReader& r);
// Always an array, empty when there are no readers.
Json toJson(const std::vector<SmartCardReader>& readers);

struct SmartCardSnapshot {
    std::vector<SmartCardReader> readers;  // in PC/SC's order
    std::string error;                     // "PC/SC: 0x%08x", empty after a good listing
};

// The stored reader state under its read-write lock (pcscState), a leaf lock.
class PcscState {
  public:
    // Stores both; true when they differ from what was stored (order counts).
    bool store(std::vector<SmartCardReader> readers, std::string error);
    SmartCardSnapshot snapshot() const;

  private:
    mutable std::shared_mutex mu_;
    SmartCardSnapshot state_;
};

// Stores the reader list and failure text of the process; when that is a
// change, raises hardwareRevision by 1 and nudges smartCardChanges (after the
// lock is released).
void publishSmartCards(std::vector<SmartCardReader> readers, std::string error);

// A copy of the process's reader list and failure text.
SmartCardSnapshot smartCardSnapshot();

// "PC/SC: 0x8010001d": the code as eight lower-case hexadecimal digits.
std::string pcscFailureText(int64_t code);

// The watcher's pauses before it tries PC/SC again; every default is the
// agent's own, tests shorten them.
struct SmartCardWatchTimings {
    std::chrono::milliseconds retryWithoutService{5000};  // no PC/SC context could be made
    std::chrono::milliseconds retryAfterLoss{2000};       // a listing or wait failed
};

// The watcher task's body: lists the readers, publishes them, waits for a
// change (at most about 2 s) and lists again; without a PC/SC service it
// publishes the failure and retries every 5 s. Never returns.
void watchSmartCards();
// The same with the given pauses, returning once `stop` is requested (a
// running wait is cancelled).
void watchSmartCardsUntil(std::stop_token stop, const SmartCardWatchTimings& timings = {});

}  // namespace quilla
