#include "support/heap_trim.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/threads.hpp"

namespace quilla {

namespace {

struct TrimState {
    std::mutex mu;
    std::condition_variable cv;
    size_t live = 0;
    size_t peak = 0;  // the most live threads since the last trim
    size_t trims = 0;
    size_t ended = 0;            // connection threads ended so far, and large blocks answered
    bool largeReleased = false;  // since the last trim
    bool helperRunning = false;
};

TrimState& state() {
    static auto* s = new TrimState;  // never destroyed: threads may end after exit starts
    return *s;
}

bool trimDue(const TrimState& s) {
    return s.largeReleased || s.peak >= s.live + kHeapTrimBurst;
}

// With the lock held: starts the helper when a trim is due and none runs.
void startTrimmerIfDue(TrimState& s);

// glibc keeps the stacks of ended threads for reuse, up to 40 MiB of them
// (80 connection stacks), each still holding the pages it last used, and
// drops the oldest ones only when caching another stack takes it over that
// size. One short thread with a stack larger than the whole cache therefore
// empties it: every cached stack, then its own, is released.
void dropCachedStacks() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        return;
    }
    pthread_t id;
    if (::pthread_attr_setstacksize(&attr, kStackCacheFlush) == 0 &&
        ::pthread_create(
            &id, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        ::pthread_join(id, nullptr);
    }
    ::pthread_attr_destroy(&attr);
}

// Waits until a trim is due and no connection thread has ended (and no large
// block been answered) for a whole settle time, trims; ends when nothing is
// pending.
void trimmer() {
    TrimState& s = state();
    std::unique_lock lock(s.mu);
    while (trimDue(s)) {
        for (size_t ended = s.ended + 1; ended != s.ended;) {
            ended = s.ended;
            s.cv.wait_for(lock, kHeapTrimSettle);
        }
        s.peak = s.live;
        s.largeReleased = false;
        lock.unlock();
        dropCachedStacks();
        ::malloc_trim(0);
        lock.lock();
        ++s.trims;
    }
    s.helperRunning = false;
}

void startTrimmerIfDue(TrimState& s) {
    if (trimDue(s) && !s.helperRunning) {
        s.helperRunning = true;
        if (!startDetachedThread(trimmer, 64u << 10)) {
            s.helperRunning = false;
        }
    }
}

}  // namespace

void limitHeapArenas() {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
}

void connectionThreadStarted() {
    TrimState& s = state();
    std::lock_guard lock(s.mu);
    ++s.live;
    if (s.live > s.peak) {
        s.peak = s.live;
    }
}

void connectionThreadEnded() {
    TrimState& s = state();
    std::lock_guard lock(s.mu);
    if (s.live > 0) {
        --s.live;
    }
    ++s.ended;
    startTrimmerIfDue(s);
}

void largeBlockReleased() {
    TrimState& s = state();
    std::lock_guard lock(s.mu);
    s.largeReleased = true;
    ++s.ended;
    startTrimmerIfDue(s);
}

size_t heapTrims() {
    TrimState& s = state();
    std::lock_guard lock(s.mu);
    return s.trims;
}

}  // namespace quilla
