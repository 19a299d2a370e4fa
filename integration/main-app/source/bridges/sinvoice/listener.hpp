// The S-Invoice bridge's listeners: plain WebSocket on port 8004 and WebSocket
// over TLS on port 8006, on 127.0.0.1 and ::1, path "/" only. A request is
// served only when its Host is this machine and its Origin is absent, local,
// or one of the S-Invoice portals over https (QUILLA_SINVOICE_PORTALS), so
// that no other web page can reach the token through it. Each connection runs
// on a thread of its own and answers its messages in order (bridges/sinvoice/commands.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/sinvoice/commands.hpp"
#include "support/http/router.hpp"
#include "token/services.hpp"

namespace quilla {

// Limits of the listeners and their connections.
struct SinvoiceLimits {
    std::chrono::milliseconds header{5000};  // request head, TLS and WebSocket handshake
    std::chrono::milliseconds idle{30000};   // a kept-alive connection before its upgrade
    size_t message = 2u << 20;               // one WebSocket message
    std::chrono::milliseconds read{std::chrono::minutes(30)};  // waiting for the next message
    std::chrono::milliseconds write{10000};                    // writing one reply
};

// Whether a Host value (with or without a port) names this machine:
// "localhost" in any letter case, "127.0.0.1", "[::1]" or "::1".
bool viettelLocalHost(std::string_view host);

// The Host and Origin rule of every request: a local Host, and no Origin (or
// an empty one), or an Origin of exactly scheme://host[:port] that is https
// with one of `portalHosts` (lower case), or http or https with a local host.
bool sinvoiceOriginAllowed(const http::Request& request,
                           const std::vector<std::string>& portalHosts);

// The server settings of the S-Invoice ports: the limits, and every request
// refused unless its path is exactly "/" (404, paths are not cleaned first)
// and sinvoiceOriginAllowed holds (403 "Origin not allowed").
http::ServerOptions sinvoiceServerOptions(const SinvoiceLimits& limits,
                                          std::vector<std::string> portalHosts);

// The route table: "/" takes WebSocket connections only (400 for any other
// request). Each connection gets a session from `newSession` and answers its
// messages one after another until a read fails (the read limit included) or
// a reply cannot be written within the limit.
http::Router sinvoiceRoutes(std::shared_ptr<TokenService> svc, const SinvoiceLimits& limits,
                            std::function<sinvoiceSession()> newSession = newSinvoiceSession);

// The listening addresses in order; those on port 8006 serve TLS.
inline constexpr const char* kSinvoiceAddresses[] = {"127.0.0.1:8004", "[::1]:8004",
                                                     "127.0.0.1:8006", "[::1]:8006"};

// Opens the listeners (the TLS ones only when the local TLS set is usable)
// and serves each on threads of its own; returns at once. A port that cannot
// be opened is logged and skipped. Called once at start-up, after the VNPT-CA
// bridge.
void StartSinvoiceBridge(std::shared_ptr<TokenService> svc);

}  // namespace quilla
