#include "support/byte_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quilla {

namespace {

constexpr size_t kHugePage = 2 << 20;
// From this size on a buffer has pages of its own.
constexpr size_t kOwnPages = 64 << 10;

size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// `size` bytes (a multiple of kHugePage) of fresh pages that start on a huge
// page's boundary, so that all of them can be huge pages.
void* mapHugeAligned(size_t size) {
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) {
        return p;
    }
    auto* at = static_cast<uint8_t*>(p);
    const size_t head =
        roundUp(reinterpret_cast<uintptr_t>(at), kHugePage) - reinterpret_cast<uintptr_t>(at);
    if (head > 0) {
        ::munmap(at, head);
    }
    if (kHugePage - head > 0) {
        ::munmap(at + head + size, kHugePage - head);
    }
    return at + head;
}

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    release();
}

void ByteBuffer::release() {
    if (mapped_) {
        ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = size_ = 0;
    mapped_ = false;
}

void ByteBuffer::reserve(size_t n) {
    if (n <= capacity_) {
        return;
    }
    // Room doubles, so appending costs amortised constant time.
    size_t want = std::max({n, capacity_ * 2, size_t{4096}});
    if (want < kOwnPages) {
        void* p = std::realloc(data_, want);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<uint8_t*>(p);
        capacity_ = want;
        return;
    }
    // Pages of its own, whole huge pages of them: they are only moved, and
    // untouched room costs no memory.
    want = roundUp(want, kHugePage);
    void* p = mapped_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE) : mapHugeAligned(want);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Asked for before anything is written, so that the first write does not
    // take small pages.
    (void)::madvise(p, want, MADV_HUGEPAGE);  // advice only
    if (!mapped_) {
        if (size_ > 0) {
            std::memcpy(p, data_, size_);
        }
        std::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = want;
}

uint8_t* ByteBuffer::extend(size_t n) {
    reserve(size_ + n);
    uint8_t* at = data_ + size_;
    size_ += n;
    return at;
}

void ByteBuffer::append(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) {
        std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }
}

}  // namespace quilla
