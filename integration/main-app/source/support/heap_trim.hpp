// Memory back to the system after a burst of connections or a large request.
// The server kit serves each connection on a thread of its own, and the
// allocator keeps what those threads used (it gives back only what sits at the
// top of its heap, and only past a threshold), so an agent that once held a
// thousand connections would stay that large while idle. The kit counts its
// connection threads here; once the count has fallen by kHeapTrimBurst or
// more below its peak, or once a body or message of kHeapTrimLargeBlock or
// more has been answered (support/memory_budget.hpp says so), a helper thread
// waits until neither has happened for kHeapTrimSettle and then hands the
// heap's free pages back (malloc_trim) and empties glibc's cache of ended
// threads' stacks.
// Nothing runs while small requests and connections come and go.
#pragma once

#include <chrono>
#include <cstddef>

namespace quilla {

inline constexpr size_t kHeapTrimBurst = 64;
inline constexpr size_t kHeapTrimLargeBlock = 1u << 20;
inline constexpr std::chrono::milliseconds kHeapTrimSettle{1000};
// Larger than glibc's whole cache of thread stacks (40 MiB); reserved, never touched.
inline constexpr size_t kStackCacheFlush = 48u << 20;
// Allocator arenas of the agent: one, the main heap, which every thread
// shares (each thread keeps its own cache of small blocks in front of it).
// malloc_trim gives back the main heap's top and every free page inside it,
// but never the top of a thread arena: with an arena per few threads and the
// allocator's own thresholds, the tops kept the freed buffers of large
// messages (150 MB 10 s after ten 32 MiB messages); with blocks of 256 KiB
// and more mapped on their own instead, every large message faulted all its
// pages in anew (a third of the CPU a 4 MiB message of 300,000 keys cost).
// With the main heap alone the allocator keeps its own thresholds: a large
// block freed stays for the next message, and the trim that follows a large
// message a settle time later returns all of it, the small blocks held in
// the fast bins included (malloc_trim first merges them with their free
// neighbours). Connection threads now share one lock for what their caches
// do not serve: the local API's status route served about a fifth fewer
// replies per second on 16 connections.
inline constexpr int kHeapArenas = 1;

// Caps the allocator's arenas at kHeapArenas; call it at start, before any
// thread runs.
void limitHeapArenas();

void connectionThreadStarted();
void connectionThreadEnded();
// A body or message of kHeapTrimLargeBlock or more has been answered.
void largeBlockReleased();

// How many times the heap was trimmed so far (for tests and benchmarks).
size_t heapTrims();

}  // namespace quilla
