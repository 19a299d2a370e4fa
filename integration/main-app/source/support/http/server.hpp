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
//
// The kit's parts, in support/http/:
//   message.hpp       the request and the reply
//   options.hpp       ServerOptions
//   router.hpp/.cpp   the route table, the path rules and the guards
//   listener.cpp      Server: accepting, the first-byte wait, the TLS handshake
//   session.cpp       one connection's requests: deadlines, replies, upgrades
//   body_reader.hpp   request bodies, by length or chunked
// A file that only routes includes router.hpp; only what opens listeners
// needs this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"
#include "support/http/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quilla::http {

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

}  // namespace quilla::http
