// A WebSocket connection with a blocking, thread-safe interface: one reader at
// a time, any number of writers (serialised), and close() from any thread,
// which ends a read or write in progress at once.
//
// The I/O itself runs on the process's shared I/O context (one thread for all
// connections, see support/tcp_stream.hpp); a caller only waits for it, so a
// connection costs no thread of its own beyond the one that uses it, and a
// slow peer never holds up another connection.
//
// Client side: dial(). Server side: the server kit (support/http/server.hpp)
// accepts an upgrade request and hands the connection to a route's WebSocket
// handler; the connection then knows the peer's address and the upgrade
// request's target and headers.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/http/options.hpp"
#include "support/tcp_stream.hpp"

namespace quilla {

using SteadyTime = std::chrono::steady_clock::time_point;

struct WsDialOptions {
    // Limit for the whole opening: name lookup, TCP connect, proxy, TLS and the upgrade.
    std::chrono::milliseconds handshakeTimeout{45000};
    // Use HTTP_PROXY/HTTPS_PROXY/NO_PROXY (upper or lower case) from the environment.
    bool proxyFromEnvironment = false;
    // Largest message accepted; a larger one fails the read and closes the connection.
    size_t readLimit = 4 << 20;
    // Bounds on each message the peer sends (see http::kWsMaxFrames).
    size_t maxFrames = http::kWsMaxFrames;
    std::chrono::milliseconds messageTimeout = http::kWsMessageTimeout;
};

// Server side, set by the server kit from its options and the route.
struct WsAcceptOptions {
    size_t readLimit = 4 << 20;
    // Limit for writing the handshake reply.
    std::chrono::milliseconds handshakeTimeout{10000};
    // Deadline of write() calls that give none.
    std::chrono::milliseconds writeTimeout{5000};
    // The TLS context of a TLS stream, kept alive with the connection.
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    // Bounds on each message the peer sends (see http::kWsMaxFrames).
    size_t maxFrames = http::kWsMaxFrames;
    std::chrono::milliseconds messageTimeout = http::kWsMessageTimeout;
};

struct WsMessage {
    std::string data;
    bool binary = false;  // a binary message; false: a text message
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

class WsConnection {
  public:
    // Opens a ws:// or wss:// URL. `stop` cancels an opening in progress. Error
    // texts never include the URL (its query may carry a secret).
    static Result<std::shared_ptr<WsConnection>> dial(const std::string& url,
                                                      const WsDialOptions& options,
                                                      std::stop_token stop = {});

    // Server side (used by the server kit): takes the stream whose upgrade
    // request was read and answers that request. On a failure the peer has
    // been answered (400 for a bad handshake) and the stream is closed.
    static Result<std::shared_ptr<WsConnection>> accept(net::TcpStream stream,
                                                        const UpgradeRequest& request,
                                                        const WsAcceptOptions& options);
    static Result<std::shared_ptr<WsConnection>> accept(net::TlsStream stream,
                                                        const UpgradeRequest& request,
                                                        const WsAcceptOptions& options);

    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Reads the next message and says whether it was text or binary. When
    // `deadline` passes first the connection is closed and the read fails with
    // "i/o timeout"; a message over the read limit, of more frames than
    // maxFrames, or not whole within messageTimeout of its first frame fails
    // the read and closes the connection.
    Result<WsMessage> readMessage(std::optional<SteadyTime> deadline = std::nullopt);
    // The same, text and binary alike, the data only.
    Result<std::string> read(std::optional<SteadyTime> deadline = std::nullopt);
    // Writes one text message; past `deadline` the connection is closed and the
    // write fails with "i/o timeout".
    Status write(std::string_view text, SteadyTime deadline);
    // The same with the connection's write timeout (WsAcceptOptions::writeTimeout).
    Status write(std::string_view text);
    // Writes one binary message.
    Status writeBinary(std::string_view data, SteadyTime deadline);
    Status writeBinary(std::string_view data);
    // Changes the largest message accepted from the next read on.
    void setReadLimit(size_t limit);
    // Closes the TCP connection (no closing handshake); idempotent, any thread.
    void close();
    bool isClosed() const;

    // "127.0.0.1:5000" or "[::1]:5000" of the peer.
    const std::string& remoteAddress() const;
    // Server side: the upgrade request's target and header fields (empty for dial).
    const std::string& requestTarget() const;
    const http::Headers& requestHeaders() const;

    struct Impl;

  private:
    explicit WsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The proxy URL that the environment names for a ws/wss (or http/https) URL,
// or empty: HTTPS_PROXY for secure schemes, HTTP_PROXY otherwise (upper case
// first, then lower case); NO_PROXY entries ("*", a host, ".domain" or
// "domain", optionally with ":port") and loopback hosts are never proxied.
std::string proxyForUrl(const std::string& scheme, const std::string& host,
                        const std::string& port);

}  // namespace quilla
