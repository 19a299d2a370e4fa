// Raw loopback sockets for tests that speak HTTP byte by byte: requests a
// client library would refuse to send, and watching when a server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace quilla::test {

// A TCP connection to 127.0.0.1 (or ::1) at `port`; empty when refused.
UniqueFd connectLoopback(uint16_t port, bool v6 = false);

// Sends everything; a peer that closed makes it stop quietly (false).
bool sendAll(int fd, std::string_view data);

// Reads until `until` appears, the peer closes, or `limit` (stretched by
// testTime()) passes.
std::string readUntil(int fd, std::string_view until = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the peer closed the connection (end of file or reset) within
// `limit` (stretched by testTime()); what it still sends on the way is read
// and dropped. With a zero limit: whether it has closed already.
bool closedWithin(int fd, std::chrono::milliseconds limit);

// Whether the peer ended the connection in order (end of file, not a reset)
// within `limit` (stretched by testTime()); what it still sends is dropped.
bool endedInOrderWithin(int fd, std::chrono::milliseconds limit);

// The status code of the first HTTP response in `reply`, or 0.
int statusOf(std::string_view reply);

// Connections that wait to be accepted by the listener on 127.0.0.1:`port`
// in this network namespace (the receive queue of the listening socket).
size_t acceptQueueLength(uint16_t port);

}  // namespace quilla::test
