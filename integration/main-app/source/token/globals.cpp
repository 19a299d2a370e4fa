#include "token/globals.hpp"

#include <utility>

namespace quilla {

std::mutex tokenModuleMu;
std::atomic<int64_t> tokenInteractions{0};
std::atomic<uint64_t> hardwareRevision{0};
std::atomic<uint32_t> sinvoiceSigningActive{0};
ChangeSignal smartCardChanges;

void ChangeSignal::nudge() {
    {
        std::lock_guard lock(mu_);
        pending_ = true;
    }
    cv_.notify_one();
}

bool ChangeSignal::tryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
}

bool ChangeSignal::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return pending_; });
    return std::exchange(pending_, false);
}

}  // namespace quilla
