// A growable byte buffer for whole documents. Past 64 KiB it lives in pages
// of its own, whole huge pages of them (2 MiB and more, advised as huge pages
// before the first write): growing moves the pages instead of copying the
// bytes (so a document is never held twice while it arrives), a document of
// megabytes takes a fault per 2 MiB instead of one per 4 KiB (each of which
// costs tens of microseconds in a virtual machine), and the memory goes back
// to the system as soon as the buffer goes. Smaller ones live on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "support/strings.hpp"

namespace quilla {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::span<const uint8_t> bytes) { append(bytes); }
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)),
          mapped_(std::exchange(o.mapped_, false)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    std::span<const uint8_t> span() const { return {data_, size_}; }
    operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view, as vector's

    // Room for `n` bytes in all; the bytes may move. Throws std::bad_alloc
    // when the system gives no memory, as the standard containers do.
    void reserve(size_t n);
    // Makes the buffer `n` bytes longer and returns where the new bytes
    // start; their value is unspecified until written.
    uint8_t* extend(size_t n);
    void append(std::span<const uint8_t> bytes);
    // Keeps the first `n` bytes (n <= size()).
    void truncate(size_t n) { size_ = n < size_ ? n : size_; }
    void clear() { size_ = 0; }

    Bytes toBytes() const { return Bytes(data_, data_ + size_); }

  private:
    void release();

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;  // pages of its own, else the heap
};

}  // namespace quilla
