// What a server of the kit is set up with: the Host and Origin rules every
// route shares, the limits and deadlines of its connections, and the bounds
// of the WebSocket connections it accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/http/message.hpp"

namespace quilla::http {

// Bounds on each WebSocket message a peer sends, on both sides: the frames
// that make it up (the control frames between them included), and the time
// from its first frame to its last. Past either the connection ends. A close
// code that no peer may send fails the connection with 1002.
inline constexpr size_t kWsMaxFrames = 65536;
inline constexpr std::chrono::milliseconds kWsMessageTimeout{60000};

struct ServerOptions {
    // Accepted Host header values ("127.0.0.1:28765"); empty: any Host.
    std::vector<std::string> allowedHosts;
    // The server's own origins ("http://127.0.0.1:28765") for OriginRule routes.
    std::vector<std::string> ownOrigins;
    // Runs for every request once its path is known, before the route's own
    // guards: a reply refuses the request (sent as is, then the connection
    // closes); nullopt lets it through. For listener-wide Host and Origin rules.
    std::function<std::optional<Response>(const Request&)> admit;
    // A path that is not in clean form ("//x", "/a/../b", or "/api/hub" when
    // only the subtree "/api/hub/" is served) is redirected to its clean form.
    // When false it is routed as sent (decoded, not cleaned), so that a server
    // of exact paths answers it with its own refusal.
    bool redirectPaths = true;

    // Body limit of routes that set none.
    size_t bodyLimit = 64u << 10;
    // Largest request head (request line and header fields).
    size_t headerLimit = 64u << 10;
    // Reading a request head, from the connection's start or from its first
    // byte on a kept-alive connection; also bounds the TLS handshake.
    std::chrono::milliseconds headerTimeout{10000};
    // Reading a request body, from the end of its head.
    std::chrono::milliseconds bodyTimeout{60000};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds idleTimeout{30000};
    // Writing one reply.
    std::chrono::milliseconds writeTimeout{60000};
    // Sniff listeners: waiting for a connection's first byte.
    std::chrono::milliseconds firstByteTimeout{3000};
    // After a refusal sent before the request was read to its end (an
    // oversized or malformed body, a bad head): what the client still sends
    // is read and dropped, so that it reads the reply instead of a reset,
    // until it stops, for at most lingerTime in all and lingerIdle between
    // two reads, and at most lingerBytes.
    std::chrono::milliseconds lingerTime{5000};
    std::chrono::milliseconds lingerIdle{1000};
    size_t lingerBytes = 64u << 20;

    // WebSocket connections: the largest message (a route may set its own),
    // and the deadline of WsConnection::write calls that give none.
    size_t wsReadLimit = 4u << 20;
    std::chrono::milliseconds wsWriteTimeout{5000};
    // The bounds of each message (kWsMaxFrames, kWsMessageTimeout).
    size_t wsMaxFrames = kWsMaxFrames;
    std::chrono::milliseconds wsMessageTimeout = kWsMessageTimeout;
    // A failed upgrade (not a WebSocket handshake, a bad key or version); the
    // kit has already answered it. Default: a log line under `logTag`.
    std::function<void(const Request&, const std::string& error)> upgradeFailed;

    // Stack of each connection's thread.
    size_t threadStackSize = 512u << 10;
    // Tag for the server's own log lines ("[API]").
    std::string logTag = "[HTTP]";
};

}  // namespace quilla::http
