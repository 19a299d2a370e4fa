// A WebSocket connection with a blocking, thread-safe interface: one reader at
// a time, any number of writers (serialised), and close() from any thread,
// which ends a read or write in progress at once. Each connection runs its own
// I/O thread, so a slow peer never holds up another connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/child_process.hpp"
#include "support/error.hpp"

namespace quilla {

struct WsDialOptions {
    // Limit for the whole opening: name lookup, TCP connect, proxy, TLS and the upgrade.
    std::chrono::milliseconds handshakeTimeout{45000};
    // Use HTTP_PROXY/HTTPS_PROXY/NO_PROXY (upper or lower case) from the environment.
    bool proxyFromEnvironment = false;
    // Largest message accepted; a larger one fails the read and closes the connection.
    size_t readLimit = 4 << 20;
};

class WsConnection {
  public:
    // Opens a ws:// or wss:// URL. `stop` cancels an opening in progress. Error
    // texts never include the URL (its query may carry a secret).
    static Result<std::shared_ptr<WsConnection>> dial(const std::string& url,
                                                      const WsDialOptions& options,
                                                      std::stop_token stop = {});

    // Server side: takes over an accepted TCP socket (IPv4 or IPv6), reads the
    // upgrade request and accepts it. `target` receives the request target.
    static Result<std::shared_ptr<WsConnection>> accept(int fd, size_t readLimit,
                                                        std::chrono::milliseconds timeout,
                                                        std::string* target);

    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Reads the next text or binary message. When `deadline` passes first the
    // connection is closed and the read fails with "i/o timeout".
    Result<std::string> read(std::optional<SteadyTime> deadline = std::nullopt);
    // Writes one text message; past `deadline` the connection is closed and the
    // write fails with "i/o timeout".
    Status write(std::string_view text, SteadyTime deadline);
    // Closes the TCP connection (no closing handshake); idempotent.
    void close();
    bool isClosed() const;

    struct Impl;

  private:
    explicit WsConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The proxy URL that the environment names for a ws/wss (or http/https) URL,
// or empty: HTTPS_PROXY for secure schemes, HTTP_PROXY otherwise (upper case
// first, then lower case); NO_PROXY entries ("*", a host, ".domain" or
// "domain", optionally with ":port") and loopback hosts are never proxied.
std::string proxyForUrl(const std::string& scheme, const std::string& host,
                        const std::string& port);

}  // namespace quilla
