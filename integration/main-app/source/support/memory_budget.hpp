// One budget for the request bodies and WebSocket messages the agent holds at
// once, across every listener. A body or message takes its share of the
// budget while it is read, and gives it back once it has been answered; one
// that would pass the budget is refused with its listener's "too large"
// answer (413 or the route's own status, close code 1009 on a WebSocket),
// while everything already taken in is served as usual.
//
// A body or message counts three times its size: itself, the JSON reader's
// working copy of its strings while it is parsed, and the request parsed from
// it (a MISA message of 32 MiB took 96 MiB at its peak). The default budget
// of 256 MiB thus holds 85 MiB of requests at once: two MISA messages of
// 32 MiB, or twenty-one eSigner messages of 4 MiB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quilla {

inline constexpr const char* kMemoryBudgetSetting = "QUILLA_MEMORY_BUDGET_MB";
inline constexpr size_t kMemoryBudgetDefaultMB = 256;
// How much of the budget one byte of a body or message takes.
inline constexpr size_t kMemoryBudgetBytesPerByte = 3;

// The budget in bytes that the setting's text asks for: a whole number of
// MiB from 1 up; anything else gives the default.
size_t memoryBudgetFromSetting(const std::string& text);

class MemoryBudget {
  public:
    explicit MemoryBudget(size_t limitBytes) : limit_(limitBytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The agent's budget (QUILLA_MEMORY_BUDGET_MB, read once).
    static MemoryBudget& process();

    // What one body or message holds of the budget; it gives it all back
    // when it is destroyed or reset.
    class Lease {
      public:
        Lease() = default;
        explicit Lease(MemoryBudget& budget) : budget_(&budget) {}
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        // Makes the lease cover `bytes` bytes of input (it may grow or
        // shrink). Growing fails, and changes nothing, when the budget cannot
        // spare the difference.
        bool cover(size_t bytes);
        // Bytes of input covered.
        size_t bytes() const { return bytes_; }
        // Gives everything back (a large lease also asks for the freed memory
        // to go back to the system, see support/heap_trim.hpp).
        void reset();

      private:
        MemoryBudget* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    Lease lease() { return Lease(*this); }

    size_t limit() const { return limit_; }
    // Budget taken now, in budget bytes (three times the input held).
    size_t taken() const { return taken_.load(std::memory_order_relaxed); }

  private:
    bool take(size_t amount);
    void give(size_t amount);

    const size_t limit_;
    std::atomic<size_t> taken_{0};
};

}  // namespace quilla
