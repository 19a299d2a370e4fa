/*
 * Opens a shared library on first use and looks up names in it; symbol() goes through handle(), so
 * a lookup may be what opens the library.
 */
#include "support/lazy_library.hpp"

#include <dlfcn.h>

namespace quilla {

Result<void*> LazyLibrary::handle() const {
    if (void* h = handle_.load(std::memory_order_acquire)) {
        return h;
    }
    std::lock_guard lock(mu_);
    // Another thread may have opened the library while this one waited; the mutex already orders
    // that store, so relaxed suffices.
    if (void* h = handle_.load(std::memory_order_relaxed)) {
        return h;
    }
    void* h = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = ::dlerror();
        return fail(std::string("cannot open ") + soname_ + ": " +
                    (why != nullptr ? why : "unknown error"));
    }
    handle_.store(h, std::memory_order_release);
    return h;
}

Result<void*> LazyLibrary::symbol(const char* name) const {
    auto h = handle();
    if (!h) {
        return std::unexpected(h.error());
    }
    void* address = ::dlsym(*h, name);
    if (address == nullptr) {
        return fail(std::string(soname_) + " has no " + name);
    }
    return address;
}

}  // namespace quilla
