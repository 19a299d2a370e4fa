/*
 * Accepts connections on one or more listening sockets and hands each to an HTTP session, in plain
 * text or after a TLS handshake. Each listener gets an accept thread, and each accepted connection
 * a detached thread that settles the protocol, finds the TLS context and runs the session to its
 * end. These threads share the server's state by shared pointer, so it outlives the Server object
 * while any still run. Its mutex guards the entries, the start and stop flags and the first
 * failure, and serve() sleeps on its condition variable until accepting fails or ends.
 */
#include "support/http/server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <mutex>

#include "support/heap_trim.hpp"
#include "support/http/detail.hpp"
#include "support/listener.hpp"
#include "support/log.hpp"
#include "support/shedding.hpp"
#include "support/ssl_on_demand.hpp"
#include "support/tcp_stream.hpp"
#include "support/threads.hpp"

namespace quilla::http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Listeners and connections.

namespace {

// What the kit sets on every server context: TLS 1.2 at the least, and in
// TLS 1.2 only forward-secret key exchange (ECDHE) with AEAD ciphers (TLS 1.3
// suites are all of that kind and stay as OpenSSL has them); idle
// connections release their buffers, and the record layer wipes the plain
// text it held (a request may carry a PIN).
void applyKitSettings(asio::ssl::context& context) {
    // OpenSSL copies options, mode and protocol limits from the context when it creates a
    // connection's SSL object, so these settings must be in place before the first stream is built
    // from the context.
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

// `made` is separate from `context` because making may yield null: made with a null context means
// the attempt is over, not that it is still to come.
struct LazyTlsContext::State {
    mutable std::mutex mu;
    Maker make;
    bool made = false;
    std::shared_ptr<asio::ssl::context> context;
};

LazyTlsContext::LazyTlsContext(Maker make) : state_(std::make_unique<State>()) {
    state_->make = std::move(make);
}

LazyTlsContext::~LazyTlsContext() = default;

// The first caller makes the context with the lock held, so connections arriving together wait and
// then share one result. `make` must therefore not call get() or made() on this object, which
// would deadlock.
std::shared_ptr<asio::ssl::context> LazyTlsContext::get() {
    std::lock_guard lock(state_->mu);
    if (!state_->made) {
        if (!tlsLibraryReady()) {
            // No TLS without libssl; the next TLS connection tries again.
            return nullptr;
        }
        // From here the outcome is final: a maker that returns null is not asked again, unlike the
        // missing library above, which leaves `made` false.
        state_->made = true;
        state_->context = state_->make ? state_->make() : nullptr;
        // Dropping the maker frees whatever it captured.
        state_->make = nullptr;
        if (state_->context) {
            applyKitSettings(*state_->context);
        }
    }
    return state_->context;
}

bool LazyTlsContext::made() const {
    std::lock_guard lock(state_->mu);
    return state_->made;
}

namespace {

using State = Server::State;

// Stack of the threads that only accept.
constexpr size_t kAcceptStack = 64u << 10;

// Runs one connection from first byte to last on the calling thread. Returning early drops the
// connection without a reply, as no HTTP session exists yet.
void serveConnection(const std::shared_ptr<State>& state, TlsMode mode,
                     std::shared_ptr<asio::ssl::context> context, UniqueFd fd,
                     const std::shared_ptr<LazyTlsContext>& lazyContext = nullptr,
                     const std::shared_ptr<net::ShedGroup>& shedGroup = nullptr) {
    const ServerOptions& o = state->options;
    net::TcpStream tcp(std::move(fd));
    if (shedGroup) {
        // Joined before the first-byte wait, so a client that connects and says nothing is already
        // in the group.
        tcp.watchForShedding(shedGroup);
    }
    bool tls = mode == TlsMode::Tls;
    if (mode == TlsMode::Sniff) {
        // The first-byte wait: on this connection's own thread, so a silent
        // client holds up no one else.
        auto first = tcp.peekFirstByte(SteadyClock::now() + o.firstByteTimeout);
        if (!first) {
            return;
        }
        // A TLS connection opens with a handshake record, whose type byte is 0x16; a plain request
        // opens with a method letter, such as 'G' (0x47) of GET. The byte was only peeked at, so
        // the handshake or the HTTP parser still reads it.
        tls = *first == 0x16;
    }
    if (!tls) {
        detail::serveHttp(state, std::move(tcp));
        return;
    }
    // Asked for only once TLS is certain, so plain connections on a sniffing port never cause the
    // context to be made.
    if (!context && lazyContext) {
        context = lazyContext->get();
    }
    if (!context) {
        return;  // TLS asked for where no certificate is at hand
    }
    net::TlsStream stream(std::move(tcp), *context);
    // The deadline is set on the TCP layer below TLS, so a client that stalls in the middle of the
    // handshake cannot hold this thread for good.
    stream.next_layer().expiresAfter(o.headerTimeout);
    ErrorCode ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        return;
    }
    detail::serveHttp(state, std::move(stream), context);
}

// Body of an accept thread: it stays in run() until the listener stops or fails, then records the
// outcome for serve().
void acceptOn(const std::shared_ptr<State>& state, const std::shared_ptr<State::Entry>& entry) {
    entry->listener->onDescriptorsExhausted([] { return net::Shedder::process().relieve(); });
    Status st = entry->listener->run([&](UniqueFd fd) {
        // Room for this one: the connection silent longest goes when
        // descriptors run short.
        net::Shedder::process().admit(*entry->shedGroup, fd.get());
        // Counted before the thread exists, so its decrement can never come first. Each count is
        // undone exactly once: by the connection's thread, or below when that thread could not
        // start.
        state->active.fetch_add(1);
        connectionThreadStarted();
        // UniqueFd can only be moved; behind a shared pointer the lambda stays copyable and can
        // still move the descriptor out, though its captures are const.
        auto owned = std::make_shared<UniqueFd>(std::move(fd));
        Status started = startDetachedThread(
            [state, mode = entry->tls, context = entry->context, lazy = entry->lazyContext,
             group = entry->shedGroup, owned] {
                serveConnection(state, mode, context, std::move(*owned), lazy, group);
                state->active.fetch_sub(1);
                connectionThreadEnded();
            },
            state->options.threadStackSize);
        if (!started) {
            state->active.fetch_sub(1);
            connectionThreadEnded();
            logf("%s connection dropped: %s", state->options.logTag.c_str(),
                 started.error().text().c_str());
        }
    });
    std::lock_guard lock(state->mu);
    entry->running = false;
    // An error that follows stop() is part of stopping and is not recorded; otherwise the first
    // failure is kept and later ones are dropped.
    if (!st && !state->stopping && !state->failure) {
        state->failure = st.error();
    }
    state->cv.notify_all();
}

void startEntry(const std::shared_ptr<State>& state, const std::shared_ptr<State::Entry>& entry) {
    // Called with state->mu held.
    entry->running = true;
    // `running` is set before this, or serve() could find nothing running and return at once. Even
    // a thread that finishes immediately cannot clear it early, since acceptOn needs the mutex the
    // caller holds.
    Status st = startDetachedThread([state, entry] { acceptOn(state, entry); }, kAcceptStack);
    if (!st) {
        entry->running = false;
        if (!state->failure) {
            state->failure = st.error();
        }
        state->cv.notify_all();
    }
}

}  // namespace

ListenSpec ListenSpec::plain(std::string host, std::vector<uint16_t> ports) {
    ListenSpec s;
    s.host = std::move(host);
    s.ports = std::move(ports);
    return s;
}

ListenSpec ListenSpec::tlsOnly(std::string host, std::vector<uint16_t> ports,
                               std::shared_ptr<asio::ssl::context> context) {
    ListenSpec s = plain(std::move(host), std::move(ports));
    s.tls = TlsMode::Tls;
    s.tlsContext = std::move(context);
    return s;
}

ListenSpec ListenSpec::sniffed(std::string host, std::vector<uint16_t> ports,
                               std::shared_ptr<asio::ssl::context> context) {
    ListenSpec s = plain(std::move(host), std::move(ports));
    s.tls = TlsMode::Sniff;
    s.tlsContext = std::move(context);
    return s;
}

ListenSpec ListenSpec::tlsOnly(std::string host, std::vector<uint16_t> ports,
                               std::shared_ptr<LazyTlsContext> context) {
    // The typed empty pointer selects the overload that takes a ready context; a bare nullptr
    // would fit both overloads and not compile.
    ListenSpec s =
        tlsOnly(std::move(host), std::move(ports), std::shared_ptr<asio::ssl::context>());
    s.lazyTlsContext = std::move(context);
    return s;
}

ListenSpec ListenSpec::sniffed(std::string host, std::vector<uint16_t> ports,
                               std::shared_ptr<LazyTlsContext> context) {
    ListenSpec s =
        sniffed(std::move(host), std::move(ports), std::shared_ptr<asio::ssl::context>());
    s.lazyTlsContext = std::move(context);
    return s;
}

Server::Server(ServerOptions options, Router router) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->router = std::move(router);
}

Server::~Server() {
    stop();
}

Result<uint16_t> Server::listen(const ListenSpec& spec) {
    // Only TLS-only listeners insist on a certificate. A sniffing one may go without: it serves
    // plain requests and drops connections that open with TLS.
    if (spec.tls == TlsMode::Tls && !spec.tlsContext && !spec.lazyTlsContext) {
        return fail("listen tcp " + spec.host + ": TLS without a certificate");
    }
    // No ports given means port 0, which lets the system choose a free one; the return value tells
    // the caller which port was taken.
    std::vector<uint16_t> ports = spec.ports.empty() ? std::vector<uint16_t>{0} : spec.ports;
    auto listener = net::Listener::openFirst(spec.host, ports);
    if (!listener) {
        return fail(listener.error());
    }
    if (spec.tlsContext) {
        applyKitSettings(*spec.tlsContext);
    }
    auto entry = std::make_shared<State::Entry>();
    entry->listener = std::move(*listener);
    entry->shedGroup = std::make_shared<net::ShedGroup>(entry->listener->address());
    entry->tls = spec.tls;
    entry->context = spec.tls == TlsMode::Plain ? nullptr : spec.tlsContext;
    // A ready context wins over a lazy one, and a plain listener keeps neither, whatever the spec
    // holds.
    entry->lazyContext =
        spec.tls == TlsMode::Plain || spec.tlsContext ? nullptr : spec.lazyTlsContext;
    uint16_t port = entry->listener->port();
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(entry);
    // An entry added before start() waits for it, and one added while the server runs starts
    // accepting here. After stop() it is only recorded.
    if (state_->started && !state_->stopping) {
        startEntry(state_, entry);
    }
    return port;
}

Status Server::listen(const std::string& host, uint16_t port) {
    auto r = listen(ListenSpec::plain(host, {port}));
    if (!r) {
        return fail(r.error());
    }
    return {};
}

// The port of the listener added first, or 0 when there is none.
uint16_t Server::port() const {
    std::lock_guard lock(state_->mu);
    return state_->entries.empty() ? 0 : state_->entries.front()->listener->port();
}

std::vector<std::string> Server::addresses() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& e : state_->entries) {
        out.push_back(e->listener->address());
    }
    return out;
}

void Server::start() {
    std::lock_guard lock(state_->mu);
    // Works once: `stopping` is never cleared, so a stopped server cannot be started again.
    if (state_->started || state_->stopping) {
        return;
    }
    state_->started = true;
    for (const auto& e : state_->entries) {
        startEntry(state_, e);
    }
}

Status Server::serve() {
    start();
    std::unique_lock lock(state_->mu);
    // One failure is enough to return, even while other listeners go on accepting. With no
    // listeners, or after a stop() that ended them all, the wait finishes without an error.
    state_->cv.wait(lock, [&] {
        bool anyRunning = std::any_of(state_->entries.begin(), state_->entries.end(),
                                      [](const auto& e) { return e->running; });
        return state_->failure.has_value() || !anyRunning;
    });
    if (state_->failure) {
        return fail(*state_->failure);
    }
    return {};
}

Status Server::listenAndServe(const std::string& host, uint16_t port) {
    if (auto st = listen(host, port); !st) {
        return st;
    }
    return serve();
}

// Ends accepting only: open connections run on in their own threads, and nothing here waits for
// them. May be called repeatedly, as the destructor does after an explicit stop.
void Server::stop() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Done under the same lock as setting `stopping`, which acceptOn takes after run() returns, so
    // it sees the flag before judging the listener's error.
    for (const auto& e : state_->entries) {
        e->listener->stop();
    }
    state_->cv.notify_all();
}

// Serves a connection accepted elsewhere and blocks until it ends. It counts as active but not as
// a connection thread for heap trimming, since the thread is the caller's. There is no lazy
// context to fall back on, so TLS needs `context`.
void Server::serveConnection(UniqueFd fd, TlsMode mode,
                             std::shared_ptr<asio::ssl::context> context) {
    state_->active.fetch_add(1);
    http::serveConnection(state_, mode, context, std::move(fd));
    state_->active.fetch_sub(1);
}

size_t Server::activeConnections() const {
    return state_->active.load();
}

}  // namespace quilla::http
