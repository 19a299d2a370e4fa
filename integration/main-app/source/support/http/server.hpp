// The server kit shared by the local API and the plugin bridges: listeners,
// HTTP/1.1 sessions (plain, TLS, or either one chosen by the first byte),
// a route table with the guards every listener needs, and WebSocket upgrades
// handed to a WsConnection on the same port.
//
// How a connection is served (the shape of Boost.Beast's "advanced server,
// flex" example, with blocking I/O on one thread per connection):
//   Listener      accepts only, on its own thread, and starts one thread per
//                 connection (small stack, ServerOptions::threadStackSize).
//   detect        on a Sniff listener the connection's thread waits up to
//                 firstByteTimeout for the first byte: 0x16 starts TLS, any
//                 other byte plain HTTP, nothing closes the connection.
//   TLS           the handshake runs under headerTimeout.
//   HttpSession   templated on the stream (TcpStream or TlsStream). For each
//                 request a fresh parser reads the head under a deadline
//                 (headerTimeout; between requests of a keep-alive connection
//                 idleTimeout until the first byte), the guards and the route
//                 table decide, the body is read within the route's limit
//                 under bodyTimeout, the handler runs on this same thread
//                 (it may block: a PIN window, a token worker), and the reply
//                 is written under writeTimeout.
//   WebSocket     when the route has a WebSocket handler and the request is an
//                 upgrade, the stream and the parsed request move into a
//                 WsConnection, which accepts from that request (so TLS ports
//                 serve WebSocket too); the handler then runs on the
//                 connection's thread until it returns.
//
// Refusals made by the kit: 400 for a malformed head, a malformed chunked
// body, a Transfer-Encoding other than a lone "chunked", two Host or two
// Origin headers, an absolute-form target ("http://host/path") whose host is
// not the Host header (the Host rules then check that one host); 431 for an
// oversized head; 403 for the Host, Origin, Fetch Metadata and native-only
// guards; 404 for no route; 405 for a method the route does not take; the
// route's own status (413) for an oversized body, told from Content-Length
// before any of the body is read. Every refusal closes the connection; when
// the client may still be sending, the rest of its request is read and
// dropped for a bounded time first.
//
// A bridge registers its listeners, routes and limits and nothing more. For
// example a plugin that serves WebSocket and HTTP on one port, TLS or plain
// by the first byte, on both loopback addresses:
//
//     http::ServerOptions options;
//     options.logTag = "[MISA-BRIDGE]";
//     options.headerTimeout = 5s;          // also bounds the TLS handshake
//     options.firstByteTimeout = 3s;       // Sniff listeners only
//     options.wsReadLimit = 32u << 20;     // per message
//     options.wsWriteTimeout = 5s;         // WsConnection::write without a deadline
//     options.upgradeFailed = [](const http::Request&, const std::string& why) {
//         logf("[MISA-WS] Upgrade error: %s", why.c_str());
//     };
//
//     http::Router router;
//     http::Route ws;
//     ws.pattern = "/plugin";
//     ws.websocket = [svc](const http::Request& upgrade, const std::shared_ptr<WsConnection>& c) {
//         logf("[MISA-WS] connected: %s", c->remoteAddress().c_str());
//         while (auto msg = c->readMessage()) {          // blocks this connection only
//             if (!c->write(handle(*msg, svc))) break;   // write deadline: wsWriteTimeout
//         }
//     };
//     router.add(ws);
//
//     // The local TLS authority's certificate; without one the ports serve plain HTTP.
//     std::shared_ptr<boost::asio::ssl::context> ctx;
//     if (auto set = generateVNPTSelfSignedCert()) {
//         if (auto c = set->serverContext()) {
//             ctx = std::make_shared<boost::asio::ssl::context>(std::move(*c));
//         }
//     }
//
//     auto server = std::make_shared<http::Server>(options, std::move(router));
//     for (uint16_t port : {11984, 11985}) {
//         for (const char* host : {"127.0.0.1", "::1"}) {
//             auto bound = server->listen(http::ListenSpec::sniffed(host, {port}, ctx));
//             if (!bound) logf("[MISA-BRIDGE] Cannot listen: %s", bound.error().text().c_str());
//         }
//     }
//     server->start();                         // accepts on threads of its own; returns at once
//
// A listener with a list of fallback ports (the first that opens is kept):
//     auto port = server->listen(http::ListenSpec::plain("127.0.0.1", {8768, 8769}));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quilla {
class WsConnection;
}

namespace quilla::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds on each WebSocket message a peer sends, on both sides: the frames
// that make it up (the control frames between them included), and the time
// from its first frame to its last. Past either the connection ends. A close
// code that no peer may send fails the connection with 1002.
inline constexpr size_t kWsMaxFrames = 65536;
inline constexpr std::chrono::milliseconds kWsMessageTimeout{60000};

// The first value of a header (names compared without regard to case), or nullopt.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the raw request target
    std::string path;    // the decoded, cleaned path the route table matched
    std::string query;   // the raw query string, without "?"
    Headers headers;
    std::string body;  // read in full before the handler runs
    std::string remoteAddress;
    bool tls = false;  // whether the connection is TLS

    // The first value of a header, or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The first value of a query parameter (percent- and plus-decoded), or "".
    std::string queryValue(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every header of that name.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
};

// Plain-text reply: the text and a line feed, "text/plain; charset=utf-8"
// (replacing any content type set before).
void replyText(Response& res, int status, std::string_view text);
// One JSON value and a line feed with "Content-Type" "application/json".
void replyJson(Response& res, const Json& value);

inline constexpr std::string_view kNativeOnlyText = "Native app only";
inline constexpr std::string_view kMethodNotAllowedText = "Method not allowed";
inline constexpr std::string_view kNotFoundText = "404 page not found";

using Handler = std::function<void(const Request&, Response&)>;
// Serves one WebSocket connection on the connection's own thread; the
// connection closes when the handler returns (unless another thread still
// holds it). `upgrade` is the upgrade request (no body).
using WsHandler =
    std::function<void(const Request& upgrade, const std::shared_ptr<WsConnection>& ws)>;

// Who may call a route that signs or changes state.
enum class OriginRule {
    Any,               // every origin (the bridges' portal routes, read-only routes)
    OwnOnly,           // no Origin header, an empty one, or one of the server's own origins
    OwnOnlyForWrites,  // OwnOnly for every method but GET, HEAD and OPTIONS
};

struct Route {
    // "/exact/path", or a subtree "/prefix/" that matches everything below it;
    // "/" takes every path no other route takes. The longest match wins.
    std::string pattern;
    // The HTTP handler. A route may have it, `websocket`, or both.
    Handler handler;
    // WebSocket connections: an upgrade request goes here. Without `handler`
    // any other request gets 400 "Bad Request" (and ServerOptions::upgradeFailed).
    WsHandler websocket;
    // Largest WebSocket message of this route (0: ServerOptions::wsReadLimit).
    size_t wsReadLimit = 0;
    // Methods the handler takes; empty: any. Others get 405 "Method not allowed".
    std::vector<std::string> methods;
    // OPTIONS gets 204 with `headers` and no body (before the method check).
    bool preflight = false;
    // Headers on every reply of the route, the kit's 204 and 405 included.
    Headers headers;
    // Native-only guard: exactly `nativeMethod` (when not empty), no Origin (or
    // an empty one, or with `nativeOwnOrigin` one of the server's own
    // origins), "X-Quilla-Local" exactly "1", and when `nativeJsonBody` a
    // Content-Type starting with "application/json". Failing: 403 "Native app only".
    bool nativeOnly = false;
    std::string nativeMethod;
    bool nativeJsonBody = false;
    bool nativeOwnOrigin = false;
    // Origin guard (403 "Origin not allowed"). Routes with an origin rule that
    // applies to the request, and native-only routes, also refuse a request
    // whose Sec-Fetch-Site is present and neither "same-origin" nor "none"
    // (with the guard's own 403 text), or present twice: browsers send that
    // header on requests made for another site's page, an <img> or a form
    // included, which carry no Origin.
    OriginRule origin = OriginRule::Any;
    // Body limit of this route (0: the server's). A longer body gets
    // `tooLargeStatus` with `tooLargeText` and the connection is closed; an
    // announced Content-Length over the limit is refused before the body is read.
    size_t bodyLimit = 0;
    int tooLargeStatus = 413;
    std::string tooLargeText = "Request body too large";
    // The body carries a secret (a PIN): once the handler has returned (or
    // the request failed) the body and what the connection read of it are
    // zeroed, and a chunked body that grows leaves no copy behind.
    bool wipeBody = false;
};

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

// A route table. Registration order does not matter for matching (longest
// pattern wins); a second route with the same pattern replaces the first.
class Router {
  public:
    void add(Route route);
    void handle(std::string pattern, Handler handler);
    // The route registered under exactly `pattern`, to adjust it; or nullptr.
    Route* find(std::string_view pattern);
    // The route for a cleaned path, or nullptr.
    const Route* match(std::string_view path) const;
    // "/api/hub" when only the subtree "/api/hub/" is registered: the path with
    // a slash added; otherwise nullopt.
    std::optional<std::string> slashRedirect(std::string_view path) const;

  private:
    std::vector<Route> routes_;
};

// Percent-decodes a path ("%2e" and friends; '+' stays); nullopt for a broken escape.
std::optional<std::string> decodePath(std::string_view raw);
// Cleans a path as a multiplexer does: one leading slash, no empty, "." or
// ".." elements, and a trailing slash kept when the original had one.
std::string cleanPath(std::string_view path);

// The TLS 1.2 suites every TLS listener of the kit offers: ECDHE key
// exchange with AES-GCM or ChaCha20-Poly1305 (no CBC, no static RSA).
inline constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

enum class TlsMode {
    Plain,  // HTTP only
    Tls,    // TLS only
    Sniff,  // TLS when the first byte is 0x16 (a handshake record), else plain;
            // without a TLS context such a client is disconnected
};

// A TLS context made when the first connection needs it, shared by every
// listener given it: a port whose clients never speak TLS costs neither the
// context nor OpenSSL's TLS tables (about 0.5 MiB for the agent's ports).
// `make` runs once; when it returns null (it says why itself), TLS clients
// are treated as on a port without a certificate. While libssl cannot be
// opened `make` does not run: those TLS clients are dropped, and the next
// one tries again.
class LazyTlsContext {
  public:
    using Maker = std::function<std::shared_ptr<boost::asio::ssl::context>()>;
    explicit LazyTlsContext(Maker make);
    ~LazyTlsContext();
    LazyTlsContext(const LazyTlsContext&) = delete;
    LazyTlsContext& operator=(const LazyTlsContext&) = delete;

    // The context with the kit's settings (see ListenSpec), made on the first call.
    std::shared_ptr<boost::asio::ssl::context> get();
    // Whether it has been made (or tried) yet.
    bool made() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// One listening address of a server.
struct ListenSpec {
    std::string host = "127.0.0.1";  // a literal address; an IPv6 one listens IPv6-only
    std::vector<uint16_t> ports;     // tried in order, the first that opens is kept (0: any)
    TlsMode tls = TlsMode::Plain;
    // The certificate for Tls (required) and Sniff (the kit sets TLS 1.2 as the lowest
    // version on it, the TLS 1.2 suites kTls12Ciphers, and lets idle connections
    // release their TLS buffers, wiped).
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    // In place of tlsContext: the context made on first use.
    std::shared_ptr<LazyTlsContext> lazyTlsContext;

    static ListenSpec plain(std::string host, std::vector<uint16_t> ports);
    static ListenSpec tlsOnly(std::string host, std::vector<uint16_t> ports,
                              std::shared_ptr<boost::asio::ssl::context> context);
    // TLS or plain by the first byte; a null context serves plain HTTP only.
    static ListenSpec sniffed(std::string host, std::vector<uint16_t> ports,
                              std::shared_ptr<boost::asio::ssl::context> context);
    // The same two with the context made on first use (a null one: no certificate).
    static ListenSpec tlsOnly(std::string host, std::vector<uint16_t> ports,
                              std::shared_ptr<LazyTlsContext> context);
    static ListenSpec sniffed(std::string host, std::vector<uint16_t> ports,
                              std::shared_ptr<LazyTlsContext> context);
};

class Server {
  public:
    Server(ServerOptions options, Router router);
    // Stops accepting; connections already accepted finish on their own.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens one listener and returns its port; the error names the address
    // ("listen tcp 127.0.0.1:8769: Address already in use", the last port's).
    // Accepting starts with serve() or start(), or at once when already started.
    Result<uint16_t> listen(const ListenSpec& spec);
    // A plain listener on host:port.
    Status listen(const std::string& host, uint16_t port);
    // The port of the first listener, or 0.
    uint16_t port() const;
    // "127.0.0.1:8768", "[::1]:4433", ... of every open listener.
    std::vector<std::string> addresses() const;

    // Accepts on every listener, each on a thread of its own, and returns at once.
    void start();
    // start(), then blocks until stop() or until a listener fails for good
    // (its error is returned).
    Status serve();
    // listen(host, port), then serve().
    Status listenAndServe(const std::string& host, uint16_t port);
    // Stops accepting on every listener; connections already accepted finish
    // on their own.
    void stop();

    // Serves one connection accepted elsewhere on the calling thread, until it
    // ends (a test's own accept loop, a socket handed over by a parent).
    void serveConnection(UniqueFd fd, TlsMode mode = TlsMode::Plain,
                         std::shared_ptr<boost::asio::ssl::context> context = nullptr);

    // Connections being served right now (for tests and measurements).
    size_t activeConnections() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Runs one request through a server's guards and route table without a
// socket (used by tests of route tables). Header rules that need the wire
// (duplicates, framing) are the session's.
Response dispatch(const ServerOptions& options, const Router& router, Request& request);

// A Location value and a short HTML page for a 301 to `path` (a decoded
// path) and `rawQuery`: the path is percent-encoded again and the page
// escapes what it quotes.
Response redirectTo(std::string_view path, std::string_view rawQuery, bool withPage);

}  // namespace quilla::http
