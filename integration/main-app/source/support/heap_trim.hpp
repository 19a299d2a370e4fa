// Memory back to the system after a burst of connections or a large request.
// The server kit serves each connection on a thread of its own, and the
// allocator keeps what those threads used (glibc's per-thread arenas give back
// only what sits at their top), so an agent that once held a thousand
// connections would stay that large while idle. The kit counts its connection
// threads here; once the count has fallen by kHeapTrimBurst or more below its
// peak, or once a body or message of kHeapTrimLargeBlock or more has been
// answered (support/memory_budget.hpp says so), a helper thread waits until
// neither has happened for kHeapTrimSettle and then hands every arena's free
// pages back (malloc_trim) and empties glibc's cache of ended threads' stacks.
// Nothing runs while small requests and connections come and go.
#pragma once

#include <chrono>
#include <cstddef>

namespace quilla {

inline constexpr size_t kHeapTrimBurst = 64;
inline constexpr size_t kHeapTrimLargeBlock = 1u << 20;
inline constexpr std::chrono::milliseconds kHeapTrimSettle{1000};
// Blocks of this size and more are mapped on their own and unmapped when
// freed, whatever sizes came before (glibc would otherwise raise its own
// threshold up to 32 MiB after the first large block is freed, and keep every
// later one of up to that size in an arena).
inline constexpr size_t kHeapMmapThreshold = 256u << 10;
// Larger than glibc's whole cache of thread stacks (40 MiB); reserved, never touched.
inline constexpr size_t kStackCacheFlush = 48u << 20;
// Allocator arenas of the agent. Each arena keeps the top of its heap (some
// 70 KiB once used), and without a limit a burst of threads makes up to eight
// per processor.
inline constexpr int kHeapArenas = 4;

// Caps the allocator's arenas at kHeapArenas, fixes its mmap threshold at
// kHeapMmapThreshold and turns its fast bins off; call it at start, before
// any thread runs. Small blocks freed into fast bins
// stay apart from the free space around them until the arena is consolidated,
// and consolidating a thread arena (as malloc_trim does) moves them into the
// arena's top, which malloc_trim never returns: after a first burst, two or
// three arenas kept about 1 MiB each, all of it resident. Without fast bins a
// freed block joins its neighbours at once, and a top that grows past the
// trim threshold is handed back as it grows. The per-thread caches in front
// of the bins stay.
void limitHeapArenas();

void connectionThreadStarted();
void connectionThreadEnded();
// A body or message of kHeapTrimLargeBlock or more has been answered.
void largeBlockReleased();

// How many times the heap was trimmed so far (for tests and benchmarks).
size_t heapTrims();

}  // namespace quilla
