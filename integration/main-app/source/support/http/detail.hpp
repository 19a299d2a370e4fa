// The server kit's own internals, shared by its sources only: the guards
// and routing that need just the request head, the server's state, and the
// hand-over of an accepted connection to its HTTP session.
#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/http/server.hpp"
#include "support/listener.hpp"
#include "support/shedding.hpp"
#include "support/strings.hpp"
#include "support/tcp_stream.hpp"

namespace quilla::http {

struct Server::State {
    ServerOptions options;
    Router router;

    struct Entry {
        std::unique_ptr<net::Listener> listener;
        TlsMode tls = TlsMode::Plain;
        std::shared_ptr<boost::asio::ssl::context> context;
        std::shared_ptr<LazyTlsContext> lazyContext;  // when context is null
        std::shared_ptr<net::ShedGroup> shedGroup;    // its connections
        bool running = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Entry>> entries;
    bool started = false;
    bool stopping = false;
    std::optional<Error> failure;
    std::atomic<size_t> active{0};
};

namespace detail {

// Equal but for the case of ASCII letters (header names, hosts, origins).
inline bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

struct Routed {
    const Route* route = nullptr;
    std::optional<Response> early;  // a reply made by the kit; the handler does not run
};

// Guards and routing that need only the request head.
Routed routeRequest(const ServerOptions& options, const Router& router, Request& req);

// Runs a route's handler; an exception becomes a 500 reply.
void runHandler(const ServerOptions& options, const Route& route, const Request& req,
                Response& res);

// Reports a failed WebSocket upgrade (ServerOptions::upgradeFailed or a log line).
void upgradeFailed(const ServerOptions& options, const Request& req, const std::string& why);

// Serves the requests of one connection on the calling thread until it ends
// (session.cpp); a TLS stream has finished its handshake.
void serveHttp(const std::shared_ptr<Server::State>& state, net::TcpStream stream);
void serveHttp(const std::shared_ptr<Server::State>& state, net::TlsStream stream,
               std::shared_ptr<boost::asio::ssl::context> context);

}  // namespace detail

}  // namespace quilla::http
