// Name lookups that a deadline can abandon.
//
// getaddrinfo cannot be cancelled: with a name server that never answers it
// returns only when the resolver's own retries are spent, minutes later. So
// each lookup of a name runs on a small thread of its own, and the caller
// waits for it only until its deadline (or until `stop`). A lookup left
// behind ends on its own and holds nothing of the caller's. Lookups never
// wait for one another. Literal addresses are converted at once, without a
// thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace quilla::net {

// Error codes of lookup() in this domain.
inline constexpr const char* kLookupDomain = "lookup";
enum LookupError : int64_t {
    kLookupFailed = 1,     // the name does not resolve, or the resolver failed
    kLookupTimedOut = 2,   // the deadline passed first
    kLookupCancelled = 3,  // `stop` was requested first
    kLookupBusy = 4,       // too many lookups abandoned and still running
};

// Lookups abandoned by their callers that may still run at once; past it a
// new lookup of a name fails at once (kLookupBusy) rather than start a thread.
inline constexpr int kMaxLookupsRunning = 64;

// The TCP endpoints of host:port (port numeric), in the resolver's order.
// Errors: "lookup: <reason>" (the host is not named), with a code of
// kLookupDomain.
Result<std::vector<boost::asio::ip::tcp::endpoint>> lookup(
    const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

// Lookups of names running right now, the abandoned ones included (for tests).
int lookupsRunning();

}  // namespace quilla::net
