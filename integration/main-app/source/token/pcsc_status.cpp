#include "token/pcsc_status.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/pcsc_native.hpp"
#include "support/strings.hpp"
#include "token/globals.hpp"

namespace quilla {

Json toJson(const SmartCardReader& r) {
    Json j = Json::object();
    j["name"] = r.Name;
    j["present"] = r.Present;
    return j;
}

Json toJson(const std::vector<SmartCardReader>& readers) {
    Json out = Json::array();
    for (const auto& r : readers) {
        out.push_back(toJson(r));
    }
    return out;
}

bool PcscState::store(std::vector<SmartCardReader> readers, std::string error) {
    std::unique_lock lock(mu_);
    bool changed = readers != state_.readers || error != state_.error;
    state_.readers = std::move(readers);
    state_.error = std::move(error);
    return changed;
}

SmartCardSnapshot PcscState::snapshot() const {
    std::shared_lock lock(mu_);
    return state_;
}

namespace {
PcscState& pcscState() {
    static PcscState state;
    return state;
}
}  // namespace

void publishSmartCards(std::vector<SmartCardReader> readers, std::string error) {
    if (pcscState().store(std::move(readers), std::move(error))) {
        hardwareRevision.fetch_add(1);
        smartCardChanges.nudge();
    }
}

SmartCardSnapshot smartCardSnapshot() {
    return pcscState().snapshot();
}

std::string pcscFailureText(int64_t code) {
    return strformat("PC/SC: 0x%08x", static_cast<unsigned>(static_cast<uint32_t>(code)));
}

namespace {

// Sleeps, waking early when a stop is requested; false when stopped.
bool pause(std::stop_token& stop, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void watchSmartCardsUntil(std::stop_token stop, const SmartCardWatchTimings& timings) {
    // The context of the wait in progress, for a stop request to cancel.
    std::atomic<int64_t> current{0};
    std::stop_callback cancel(stop, [&] {
        if (int64_t ctx = current.load(); ctx != 0) {
            qx_cancel(ctx);
        }
    });
    while (!stop.stop_requested()) {
        int64_t ctx = 0;
        int64_t rv = qx_establish(&ctx);
        if (rv != 0) {
            publishSmartCards({}, pcscFailureText(rv));
            if (!pause(stop, timings.retryWithoutService)) {
                return;
            }
            continue;
        }
        current = ctx;
        while (!stop.stop_requested()) {
            QxReaderTablePtr table = qx_table_new();
            if (!table) {
                break;
            }
            rv = qx_readers(ctx, table.get());
            if (rv != 0) {
                publishSmartCards({}, pcscFailureText(rv));
                break;
            }
            std::vector<SmartCardReader> readers;
            for (uint32_t i = 0; i < qx_count(table.get()); ++i) {
                readers.push_back({qx_name(table.get(), i), qx_present(table.get(), i) == 1});
            }
            publishSmartCards(std::move(readers), std::string());
            if (qx_wait(ctx, table.get()) != 0) {
                break;
            }
        }
        current = 0;
        qx_release(ctx);
        if (!pause(stop, timings.retryAfterLoss)) {
            return;
        }
    }
}

void watchSmartCards() {
    watchSmartCardsUntil(std::stop_token());
}

}  // namespace quilla
