/*
 * Sends HTTP and HTTPS requests for blocking callers, either over a new connection each time or
 * through a pool that keeps finished connections for later requests. Both ways check the URL,
 * start a coroutine on an event loop that the calling thread runs under a time limit, and share
 * one routine that writes the request and reads the reply. The coroutines report through a reply
 * and an optional error that the caller owns, so these must outlive the loop's pending work. In
 * the pool, a connection belongs to one request from being taken until being given back; only the
 * idle list and the TLS context are shared, under a mutex.
 */
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <poll.h>

#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// One request and its reply on an open stream. With `keepAlive` the request
// asks to keep the connection, and `reusable` says whether the reply allows it.
// A server may answer before it has read the whole request (a refusal of an
// oversized body) and close, so that sending fails: the answer it sent is
// still read and returned, as browsers do; without one the sending error stands.
template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, const Url& u, const ClientRequest& r,
                               ClientReply& out, bool keepAlive = false, bool* reusable = nullptr) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.method);
    req.target(u.target());
    req.version(11);
    // Defaults go in before the caller's headers. As set() replaces a field of the same name, a
    // caller can override Host or User-Agent, and of two caller headers with one name the later
    // wins.
    req.set(bhttp::field::host, u.hostPort());
    req.set(bhttp::field::user_agent, "QuillaSign");
    for (const auto& [k, v] : r.headers) {
        req.set(k, v);
    }
    req.body() = r.body;
    // An empty POST or PUT still needs its length stated, so it goes out with "Content-Length: 0";
    // an empty GET gets no length. Running after the header loop, this also replaces a
    // Content-Length the caller gave.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
        req.prepare_payload();
    }
    // Comes after the caller's headers so that the Connection field agrees with what this function
    // was asked to do.
    req.keep_alive(keepAlive);
    boost::system::error_code sendError;
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, sendError));

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(r.bodyLimit);
    // A reply to HEAD may state the length of a body that is never sent; without the skip the
    // parser would wait for those bytes.
    if (r.method == "HEAD") {
        parser.skip(true);
    }
    if (sendError) {
        boost::system::error_code readError;
        co_await bhttp::async_read(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, readError));
        if (readError || !parser.is_done()) {
            throw boost::system::system_error(sendError);
        }
    } else {
        co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    }
    auto& res = parser.get();
    if (res.body().size() > r.bodyLimit) {
        throw std::runtime_error("reply body over the limit of " + std::to_string(r.bodyLimit) +
                                 " bytes");
    }
    // The status is not judged here: a 404 or a redirect is a finished reply for the caller to
    // handle, not an error.
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        // Appended rather than merged, so repeated fields such as Set-Cookie all survive, in the
        // order received.
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = std::move(res.body());
    // Reuse needs the whole request sent and the whole reply read, or leftovers of this exchange
    // would be mixed into the next one. If the exchange throws, the flag keeps the value the
    // caller gave it.
    if (reusable != nullptr) {
        *reusable = !sendError && keepAlive && res.keep_alive() && parser.is_done();
    }
}

// Checks the certificate chain against the system's trusted roots. That alone does not tie a
// certificate to a host, so each connection adds its own host name check.
ssl::context newTlsClientContext() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

// Spawned detached, which discards the outcome, so every failure must be caught here and put into
// `error`. The caller presets `error`, and only a complete exchange clears it.
asio::awaitable<void> run(asio::io_context& io, const Url& u, const ClientRequest& r,
                          ClientReply& out, std::optional<std::string>& error) {
    try {
        tcp::resolver resolver(io);
        auto endpoints =
            co_await resolver.async_resolve(u.host, u.effectivePort(), asio::use_awaitable);
        if (u.scheme == "https") {
            ssl::context ctx = newTlsClientContext();
            // Set before the stream is made, because an SSL object takes its verification settings
            // from the context when it is created.
            ctx.set_verify_callback(ssl::host_name_verification(u.host));
            ssl::stream<tcp::socket> stream(io, ctx);
            // The server name travels in the first handshake message, so it must be set before the
            // handshake for a server with several hosts to choose the right certificate.
            if (!SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
                throw std::runtime_error("TLS: cannot set the server name");
            }
            co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
            co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await exchange(stream, u, r, out);
            beast::error_code ec;
            // The reply is already in `out`, so an error on closing is deliberately not reported.
            stream.next_layer().close(ec);
        } else {
            tcp::socket socket(io);
            co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
            co_await exchange(socket, u, r, out);
            beast::error_code ec;
            socket.close(ec);
        }
        error.reset();
    } catch (const boost::system::system_error& e) {
        error = e.code().message();
    } catch (const std::exception& e) {
        error = e.what();
    }
}

}  // namespace

Result<ClientReply> fetch(const ClientRequest& request) {
    auto url = parseUrl(request.url);
    if (!url) {
        return fail(url.error());
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return fail("unsupported protocol scheme \"" + url->scheme + "\"");
    }
    if (url->host.empty() || !url->userinfo.empty()) {
        return fail("invalid URL: a host and no user information are needed");
    }
    try {
        // The io_context goes first at the end of this scope: its pending
        // coroutine frames refer to `out` and `error`.
        ClientReply out;
        std::optional<std::string> error = "request did not finish";
        asio::io_context io;
        asio::co_spawn(io, run(io, *url, request, out, error), asio::detached);
        // One limit covers name lookup, connecting, the TLS handshake and the exchange together.
        // The loop returns early once it has no work left.
        io.run_for(request.timeout);
        // A loop that ran out of work counts as stopped; one that is not stopped here was cut off
        // by the time limit.
        if (!io.stopped()) {
            io.stop();
            return fail(request.method + " " + request.url + ": time limit exceeded");
        }
        if (error) {
            return fail(request.method + " " + request.url + ": " + *error);
        }
        return out;
    } catch (const std::exception& e) {
        return fail(request.method + " " + request.url + ": " + e.what());
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// One connection of a pool with its own event loop, so a request runs it with
// a time limit from whichever thread asks.
struct PooledConn {
    asio::io_context io;  // first: outlives the sockets below
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
    std::string key;
    Clock::time_point idleSince;

    int fd() {
        if (tls) {
            return tls->next_layer().native_handle();
        }
        return plain ? plain->native_handle() : -1;
    }
    // An idle connection that the server closed (or that has unexpected bytes
    // waiting) is readable; one that is still good is not.
    bool stillOpen() {
        int f = fd();
        if (f < 0) {
            return false;
        }
        // Polls with a zero wait, so it never blocks. Hang-ups and socket errors are reported too,
        // and a failed poll returns -1, so anything but 0 means the connection is not reused.
        pollfd p{f, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

asio::awaitable<void> pooledRun(PooledConn& c, const Url& u, const ClientRequest& r,
                                ssl::context* tlsContext, ClientReply& out, bool& reusable,
                                std::optional<std::string>& error) {
    try {
        // A connection from the pool already has its stream and goes straight to the exchange; a
        // new one has neither and is connected first.
        if (!c.plain && !c.tls) {
            tcp::resolver resolver(c.io);
            auto endpoints =
                co_await resolver.async_resolve(u.host, u.effectivePort(), asio::use_awaitable);
            if (u.scheme == "https") {
                c.tls.emplace(c.io, *tlsContext);
                // Set on the stream, not on the context: the pool's context serves all hosts,
                // while this check is for one host name.
                c.tls->set_verify_callback(ssl::host_name_verification(u.host));
                if (!SSL_set_tlsext_host_name(c.tls->native_handle(), u.host.c_str())) {
                    throw std::runtime_error("TLS: cannot set the server name");
                }
                co_await asio::async_connect(c.tls->next_layer(), endpoints, asio::use_awaitable);
                co_await c.tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
            } else {
                c.plain.emplace(c.io);
                co_await asio::async_connect(*c.plain, endpoints, asio::use_awaitable);
            }
        }
        if (c.tls) {
            co_await exchange(*c.tls, u, r, out, true, &reusable);
        } else {
            co_await exchange(*c.plain, u, r, out, true, &reusable);
        }
        error.reset();
    } catch (const boost::system::system_error& e) {
        error = e.code().message();
    } catch (const std::exception& e) {
        error = e.what();
    }
}

// Methods that may be repeated without a further effect on the server. POST and PATCH are left
// out, since a server may have acted on a request whose reply was lost. The comparison is
// case-sensitive.
bool idempotent(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
           method == "DELETE";
}

// Whole seconds are shortened: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

struct ClientPool::State {
    PoolOptions options;
    mutable std::mutex mu;
    // Made on the first https request: the system's trusted roots take some
    // 0.9 MiB once read, which an agent that never proxies to https need not hold.
    std::optional<ssl::context> tlsContext;

    // The reference stays valid after the lock is released, because the context is made once and
    // not replaced while the pool lives.
    ssl::context& tls() {
        std::lock_guard lock(mu);
        if (!tlsContext) {
            tlsContext.emplace(newTlsClientContext());
        }
        return *tlsContext;
    }

    std::list<std::unique_ptr<PooledConn>> idle;  // oldest first

    // The caller must hold `mu`. A connection idle for exactly the timeout is already dropped.
    void dropExpired(Clock::time_point now) {
        std::erase_if(idle,
                      [&](const auto& c) { return now - c->idleSince >= options.idleTimeout; });
    }

    std::unique_ptr<PooledConn> take(const std::string& key) {
        std::unique_ptr<PooledConn> found;
        {
            std::lock_guard lock(mu);
            dropExpired(Clock::now());
            // Walks from the back, so the most recently used connection for the key is chosen.
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if ((*it)->key == key) {
                    found = std::move(*it);
                    // A reverse iterator's base() is one element past the one it refers to, so it
                    // is advanced first to erase the element itself. The erase invalidates the
                    // iterator, hence the break.
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        // Checked after the lock is released, as the connection is now owned here alone. A dead
        // one is closed and null returned, without trying an older one.
        if (found && !found->stillOpen()) {
            found.reset();
        }
        return found;
    }

    void giveBack(std::unique_ptr<PooledConn> c) {
        std::unique_ptr<PooledConn> evicted;  // closed outside the lock
        std::lock_guard lock(mu);
        auto now = Clock::now();
        dropExpired(now);
        size_t same = static_cast<size_t>(std::count_if(
            idle.begin(), idle.end(), [&](const auto& i) { return i->key == c->key; }));
        // With a per-host limit of 2 and two idle connections for the key, the returned one is
        // closed and the older two stay. The test for a total of 0 also keeps the code below from
        // calling front() on an empty list.
        if (same >= options.maxIdlePerHost || options.maxIdle == 0) {
            return;
        }
        // At the total limit the connection idle the longest makes room, whichever host it belongs
        // to.
        if (idle.size() >= options.maxIdle) {
            evicted = std::move(idle.front());
            idle.pop_front();
        }
        c->idleSince = now;
        idle.push_back(std::move(c));
    }
};

ClientPool::ClientPool(PoolOptions options) : state_(std::make_unique<State>()) {
    state_->options = options;
}

// Defined here because the unique_ptr can delete State only where the type is complete.
ClientPool::~ClientPool() = default;

// Expired connections are counted until the next take or return prunes them.
size_t ClientPool::idleConnections() const {
    std::lock_guard lock(state_->mu);
    return state_->idle.size();
}

Result<ClientReply> ClientPool::fetch(const ClientRequest& request) {
    auto url = parseUrl(request.url);
    if (!url) {
        return fail("invalid URL");
    }
    if (url->scheme != "http" && url->scheme != "https") {
        return fail("unsupported protocol scheme \"" + url->scheme + "\"");
    }
    if (url->host.empty() || !url->userinfo.empty()) {
        return fail("invalid URL: a host and no user information are needed");
    }
    // The scheme is part of the key, so a TLS stream is never handed to a plain http request.
    const std::string key = url->scheme + "://" + url->host + ":" + url->effectivePort();
    // Fixed once, so a second attempt gets only the time the first one left.
    const auto deadline = Clock::now() + request.timeout;
    try {
        // Runs at most twice: only attempt 0 may take a pooled connection, so on attempt 1
        // `reused` is false and an error is final.
        for (int attempt = 0;; ++attempt) {
            ClientReply out;
            std::optional<std::string> error = "request did not finish";
            bool reusable = false;
            // Declared after `out` and `error`: the connection (with any
            // coroutine frame still pending on it) goes first.
            std::unique_ptr<PooledConn> c = attempt == 0 ? state_->take(key) : nullptr;
            bool reused = c != nullptr;
            if (!c) {
                c = std::make_unique<PooledConn>();
                c->key = key;
            }
            // A loop that ran out of work stays stopped; without the restart a reused connection
            // would return at once and do nothing.
            c->io.restart();
            ssl::context* tls = url->scheme == "https" ? &state_->tls() : nullptr;
            asio::co_spawn(c->io, pooledRun(*c, *url, request, tls, out, reusable, error),
                           asio::detached);
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            c->io.run_for(std::max(left, std::chrono::milliseconds(0)));
            if (!c->io.stopped()) {
                c->io.stop();
                c.reset();
                return fail("time limit of " + seconds(request.timeout) + " exceeded");
            }
            if (error) {
                c.reset();
                // A kept connection that the server closed just as it was
                // reused: try once more on a new one when that is harmless.
                if (reused && idempotent(request.method) && Clock::now() < deadline) {
                    continue;
                }
                return fail(*error);
            }
            // Given back only after its loop has finished, so no pending work refers to this
            // call's locals. A connection that is not reusable closes when `c` goes out of scope.
            if (reusable) {
                state_->giveBack(std::move(c));
            }
            return out;
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace quilla::http
