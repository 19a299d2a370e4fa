// Large buffers that are written from end to end at once (the arrays of a
// parsed document, a signed document being put together, a file read whole)
// take one page fault per 4 KiB page as they are first written. Backed by
// 2 MiB pages instead, they take one per 2 MiB.
#pragma once

#include <cstddef>

namespace quilla {

// Buffers smaller than this are left as they are.
inline constexpr size_t kHugePagesFrom = size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages (madvise MADV_HUGEPAGE), where the system offers them on
// request. The memory's contents and size do not change; a refusal is ignored.
void preferHugePages(const void* data, size_t bytes);

}  // namespace quilla
