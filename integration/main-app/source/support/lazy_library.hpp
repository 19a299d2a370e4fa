// Shared libraries that the agent opens itself instead of the loader at start.
//
// The agent's executable also runs as a short-lived token worker (one per
// token operation), and every library the loader opens at start costs each
// worker its mapping and relocations. Libraries that only the agent itself
// uses (libssl, libxml2 and its ICU, libsecret and GLib, libpcsclite) are
// opened through a LazyLibrary: the agent opens them all when it starts,
// right after it knows it is not a worker, while it still has descriptors to
// spare. A worker never opens them.
//
// Opening can still fail (the package is broken, or the process has run out
// of descriptors): then the request that needs the library fails with the
// reason, and the next one tries to open it again. Nothing stops the process.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quilla {

class LazyLibrary {
  public:
    // `soname` as the loader finds it ("libxml2.so.2"), or a path.
    explicit LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The library's handle, opening it now (RTLD_LOCAL, never closed) when it
    // is not open yet. A failure says why ("cannot open libssl.so.3: ... Too
    // many open files"); the next call tries again.
    Result<void*> handle() const;
    bool isOpen() const { return handle_.load(std::memory_order_acquire) != nullptr; }

    // The address of `name` in the library (a function, or a variable).
    Result<void*> symbol(const char* name) const;

    // `name` as a pointer of the declared type T (decltype(&::someFunction)).
    template <typename T>
    Result<T> get(const char* name) const {
        auto s = symbol(name);
        if (!s) {
            return std::unexpected(s.error());
        }
        return reinterpret_cast<T>(*s);
    }

    const char* soname() const { return soname_; }

  private:
    const char* soname_;
    mutable std::mutex mu_;
    mutable std::atomic<void*> handle_{nullptr};
};

// A table of a library's functions (a struct of pointers), bound as a whole
// when the library opens: either every entry is there or the table is not.
// `Bind` fills a Table from the open library: Result<Table> bind(const LazyLibrary&).
template <typename Table>
class LibraryTable {
  public:
    using Bind = Result<Table> (*)(const LazyLibrary&);
    LibraryTable(const char* soname, Bind bind) : library_(soname), bind_(bind) {}
    LibraryTable(const LibraryTable&) = delete;
    LibraryTable& operator=(const LibraryTable&) = delete;

    // The bound table, opening and binding the library now when that has not
    // succeeded yet; a failure is returned and tried again on the next call.
    Result<const Table*> get() const {
        if (const Table* t = bound_.load(std::memory_order_acquire)) {
            return t;
        }
        std::lock_guard lock(mu_);
        if (const Table* t = bound_.load(std::memory_order_relaxed)) {
            return t;
        }
        auto handle = library_.handle();
        if (!handle) {
            return std::unexpected(handle.error());
        }
        auto table = bind_(library_);
        if (!table) {
            return std::unexpected(table.error());
        }
        table_.emplace(std::move(*table));
        bound_.store(&*table_, std::memory_order_release);
        return &*table_;
    }

    // The table when it is bound already, else null; never opens anything.
    const Table* ifBound() const { return bound_.load(std::memory_order_acquire); }

    const LazyLibrary& library() const { return library_; }

  private:
    LazyLibrary library_;
    Bind bind_;
    mutable std::mutex mu_;
    mutable std::optional<Table> table_;
    mutable std::atomic<const Table*> bound_{nullptr};
};

}  // namespace quilla
