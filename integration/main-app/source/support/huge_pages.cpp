/*
 * Advises the kernel to use huge pages for the aligned inner part of a large buffer.
 */
#include "support/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quilla {

void preferHugePages(const void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (data == nullptr || bytes < kHugePagesFrom) {
        return;
    }
    auto begin = reinterpret_cast<uintptr_t>(data);
    // Start rounds up, end down: a buffer from 3 to 9 MiB gives 4 to 8.
    uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    uintptr_t to = (begin + bytes) & ~(kHuge - 1);
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quilla
