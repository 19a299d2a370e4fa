#include "support/memory_budget.hpp"

#include <charconv>
#include <limits>

#include "support/environment.hpp"
#include "support/heap_trim.hpp"
#include "support/log.hpp"

namespace quilla {

size_t memoryBudgetFromSetting(const std::string& text) {
    constexpr size_t kMiB = size_t{1} << 20;
    size_t mb = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || mb == 0 ||
        mb > std::numeric_limits<size_t>::max() / kMiB) {
        return kMemoryBudgetDefaultMB * kMiB;
    }
    return mb * kMiB;
}

MemoryBudget& MemoryBudget::process() {
    // Never destroyed: connection threads may still give leases back at exit.
    static MemoryBudget* budget = [] {
        std::string text = envSetting(kMemoryBudgetSetting);
        size_t bytes = memoryBudgetFromSetting(text);
        if (!text.empty() && bytes != memoryBudgetFromSetting("")) {
            logf("memory budget for requests: %zu MiB", bytes >> 20);
        } else if (!text.empty()) {
            logf("%s=%s is not a number of MiB; the budget stays %zu MiB", kMemoryBudgetSetting,
                 quoteForLog(text, 40).c_str(), bytes >> 20);
        }
        return new MemoryBudget(bytes);
    }();
    return *budget;
}

bool MemoryBudget::take(size_t amount) {
    size_t now = taken_.load(std::memory_order_relaxed);
    do {
        if (amount > limit_ || now > limit_ - amount) {
            return false;
        }
    } while (!taken_.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give(size_t amount) {
    taken_.fetch_sub(amount, std::memory_order_relaxed);
}

MemoryBudget::Lease::Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.bytes_ = 0;
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool MemoryBudget::Lease::cover(size_t bytes) {
    if (budget_ == nullptr) {
        return bytes == 0;
    }
    if (bytes > bytes_) {
        size_t more = bytes - bytes_;
        if (more > std::numeric_limits<size_t>::max() / kMemoryBudgetBytesPerByte ||
            !budget_->take(more * kMemoryBudgetBytesPerByte)) {
            return false;
        }
    } else {
        budget_->give((bytes_ - bytes) * kMemoryBudgetBytesPerByte);
    }
    bytes_ = bytes;
    return true;
}

void MemoryBudget::Lease::reset() {
    if (budget_ != nullptr && bytes_ > 0) {
        budget_->give(bytes_ * kMemoryBudgetBytesPerByte);
        if (bytes_ >= kHeapTrimLargeBlock) {
            largeBlockReleased();
        }
    }
    bytes_ = 0;
}

}  // namespace quilla
