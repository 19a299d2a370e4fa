#include "support/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/threads.hpp"

namespace quilla::net {

namespace {

using tcp = boost::asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

std::atomic<int> running{0};

// As a connection's: getaddrinfo and the name-service modules it loads need
// far less than the default 8 MiB.
constexpr size_t kLookupStack = 512u << 10;

// One lookup, shared by the thread that runs it and the caller that waits.
struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    int err = 0;  // errno for EAI_SYSTEM
    Endpoints endpoints;
};

// The host is left out: it is part of a URL, which error texts never name.
Error lookupError(std::string reason, LookupError code) {
    return Error("lookup: " + reason).withCode(kLookupDomain, code);
}

std::string reasonText(int rc, int err) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
        return "no such host";
    }
    if (rc == EAI_SYSTEM) {
        return errnoError("getaddrinfo", err).text();
    }
    return gai_strerror(rc);
}

addrinfo hintsFor(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    return hints;
}

Endpoints endpointsOf(const addrinfo* list) {
    Endpoints out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) {
            continue;
        }
        tcp::endpoint e;
        if (a->ai_addrlen > e.capacity()) {
            continue;
        }
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        out.push_back(e);
    }
    return out;
}

// getaddrinfo with the given flags; rc as getaddrinfo returns it.
int resolveNow(const std::string& host, const std::string& port, int flags, Endpoints& out,
               int& err) {
    addrinfo hints = hintsFor(flags);
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    err = errno;
    if (rc == 0) {
        out = endpointsOf(list);
        ::freeaddrinfo(list);
    }
    return rc;
}

}  // namespace

int lookupsRunning() {
    return running.load();
}

Result<Endpoints> lookup(const std::string& host, const std::string& port,
                         std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    // A literal address needs no name service.
    Endpoints endpoints;
    int err = 0;
    if (resolveNow(host, port, AI_NUMERICHOST, endpoints, err) == 0) {
        return endpoints;
    }
    if (stop.stop_requested()) {
        return fail(lookupError("operation cancelled", kLookupCancelled));
    }
    if (running.fetch_add(1) >= kMaxLookupsRunning) {
        running.fetch_sub(1);
        return fail(lookupError("too many name lookups in progress", kLookupBusy));
    }
    auto shared = std::make_shared<Lookup>();
    Status started = startDetachedThread(
        [shared, host, port] {
            Endpoints found;
            int e = 0;
            int rc = resolveNow(host, port, 0, found, e);
            {
                std::lock_guard lock(shared->mu);
                shared->rc = rc;
                shared->err = e;
                shared->endpoints = std::move(found);
                shared->done = true;
            }
            shared->cv.notify_all();
            running.fetch_sub(1);
        },
        kLookupStack);
    if (!started) {
        running.fetch_sub(1);
        return fail(lookupError(started.error().text(), kLookupFailed));
    }
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_until(lock, stop, deadline, [&] { return shared->done; })) {
        if (stop.stop_requested()) {
            return fail(lookupError("operation cancelled", kLookupCancelled));
        }
        return fail(lookupError("i/o timeout", kLookupTimedOut));
    }
    if (shared->rc != 0) {
        return fail(lookupError(reasonText(shared->rc, shared->err), kLookupFailed));
    }
    if (shared->endpoints.empty()) {
        return fail(lookupError("no such host", kLookupFailed));
    }
    return std::move(shared->endpoints);
}

}  // namespace quilla::net
