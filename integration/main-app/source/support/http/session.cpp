#include "support/http_server.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <type_traits>

#include "support/codec.hpp"
#include "support/heap_trim.hpp"
#include "support/listener.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/secret.hpp"
#include "support/ssl_on_demand.hpp"
#include "support/strings.hpp"
#include "support/tcp_stream.hpp"
#include "support/threads.hpp"
#include "support/url.hpp"
#include "support/websocket.hpp"

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

bool isSafeMethod(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

}  // namespace

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::string Request::header(std::string_view name) const {
    return findHeader(headers, name).value_or("");
}

bool Request::hasHeader(std::string_view name) const {
    return findHeader(headers, name).has_value();
}

std::string Request::queryValue(std::string_view name) const {
    for (auto& [k, v] : parseQuery(query)) {
        if (k == name) {
            return v;
        }
    }
    return "";
}

void Response::set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

void replyText(Response& res, int status, std::string_view text) {
    res.status = status;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body = std::string(text) + "\n";
}

void replyJson(Response& res, const Json& value) {
    res.set("Content-Type", "application/json");
    res.body = writeJson(value);
}

void Router::add(Route route) {
    std::erase_if(routes_, [&](const Route& r) { return r.pattern == route.pattern; });
    routes_.push_back(std::move(route));
}

void Router::handle(std::string pattern, Handler handler) {
    Route r;
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    add(std::move(r));
}

Route* Router::find(std::string_view pattern) {
    for (auto& r : routes_) {
        if (r.pattern == pattern) {
            return &r;
        }
    }
    return nullptr;
}

const Route* Router::match(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        bool hit = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
        if (hit && (!best || r.pattern.size() > best->pattern.size())) {
            best = &r;
        }
    }
    return best;
}

std::optional<std::string> Router::slashRedirect(std::string_view path) const {
    if (path.ends_with('/')) {
        return std::nullopt;
    }
    std::string withSlash = std::string(path) + "/";
    bool exact = false, subtree = false;
    for (const auto& r : routes_) {
        exact = exact || r.pattern == path;
        subtree = subtree || r.pattern == withSlash;
    }
    if (subtree && !exact) {
        return withSlash;
    }
    return std::nullopt;
}

std::optional<std::string> decodePath(std::string_view raw) {
    return percentDecode(raw);
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view el = path.substr(i, slash - i);
        if (el == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!el.empty() && el != ".") {
            parts.push_back(el);
        }
        i = slash + 1;
    }
    std::string out;
    for (auto el : parts) {
        out += "/";
        out += el;
    }
    if (out.empty()) {
        return "/";
    }
    // A trailing slash (or a trailing "." / ".." element naming a folder) stays.
    if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
        out += "/";
    }
    return out;
}

Response redirectTo(std::string_view path, std::string_view rawQuery, bool withPage) {
    Response r;
    r.status = 301;
    std::string loc = pathEscape(path);
    if (!rawQuery.empty()) {
        loc += "?" + percentEncode(rawQuery, std::string(kPathKeep) + "?%");
    }
    r.set("Location", loc);
    if (withPage) {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"" + escapeMarkup(loc) + "\">Moved Permanently</a>.\n\n";
    }
    return r;
}

namespace {

struct Routed {
    const Route* route = nullptr;
    std::optional<Response> early;  // a reply made by the kit; the handler does not run
};

// Guards and routing that need only the request head.
Routed routeRequest(const ServerOptions& options, const Router& router, Request& req) {
    Routed out;
    auto refuse = [&](int status, std::string_view text, const Headers& extra = {}) {
        Response r;
        r.headers = extra;
        replyText(r, status, text);
        out.early = std::move(r);
    };
    // Security refusals leave a line in the log (request text escaped and cut).
    auto refuseLogged = [&](std::string_view text, std::string_view why,
                            const Headers& extra = {}) {
        logf("%s refused %s %s from %s: %.*s", options.logTag.c_str(),
             quoteForLog(req.method, 16).c_str(), quoteForLog(req.target).c_str(),
             req.remoteAddress.empty() ? "-" : req.remoteAddress.c_str(),
             static_cast<int>(why.size()), why.data());
        refuse(403, text, extra);
    };

    // An absolute-form target ("http://host/path") names the host itself,
    // and a server takes that authority for the request's host. It must be
    // the Host sent with it (or stands for a missing one), so that every
    // Host rule below, and the listener's own, checks it.
    std::string_view target = req.target;
    std::string pathOfAbsolute;
    if (auto p = target.find("://"); p != std::string_view::npos && !target.starts_with("/")) {
        std::string scheme = toLowerAscii(target.substr(0, p));
        std::string_view rest = target.substr(p + 3);
        size_t end = std::min(rest.find_first_of("/?"), rest.size());
        std::string authority(rest.substr(0, end));
        rest.remove_prefix(end);
        bool hostAgrees = !req.hasHeader("Host") || equalFold(req.header("Host"), authority);
        if ((scheme != "http" && scheme != "https") || !hostAgrees) {
            logf("%s refused %s %s from %s: the target's host is not the Host %s",
                 options.logTag.c_str(), quoteForLog(req.method, 16).c_str(),
                 quoteForLog(req.target).c_str(),
                 req.remoteAddress.empty() ? "-" : req.remoteAddress.c_str(),
                 quoteForLog(req.header("Host"), 80).c_str());
            refuse(400, "Bad Request");
            return out;
        }
        if (!req.hasHeader("Host")) {
            req.headers.emplace_back("Host", authority);
        }
        // The path and query after the authority; "http://h" and "http://h?q" ask for "/".
        pathOfAbsolute = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
        target = pathOfAbsolute;
    }

    if (!options.allowedHosts.empty()) {
        std::string host = req.header("Host");
        bool ok = std::any_of(options.allowedHosts.begin(), options.allowedHosts.end(),
                              [&](const std::string& h) { return equalFold(h, host); });
        if (!ok) {
            refuseLogged("Host not allowed", "Host " + quoteForLog(host, 80));
            return out;
        }
    }

    size_t qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    req.query =
        qmark == std::string_view::npos ? std::string() : std::string(target.substr(qmark + 1));
    auto decoded = decodePath(rawPath);
    if (!decoded || !rawPath.starts_with('/') || decoded->find('\0') != std::string::npos) {
        refuse(400, "Bad Request");
        return out;
    }
    std::string clean = cleanPath(*decoded);
    bool page = req.method == "GET" || req.method == "HEAD";
    if (!options.redirectPaths) {
        clean = std::move(*decoded);
    } else if (clean != *decoded) {
        out.early = redirectTo(clean, req.query, page);
        return out;
    } else if (auto to = router.slashRedirect(clean)) {
        out.early = redirectTo(*to, req.query, page);
        return out;
    }
    req.path = clean;

    if (options.admit) {
        if (auto refusal = options.admit(req)) {
            out.early = std::move(*refusal);
            return out;
        }
    }

    const Route* route = router.match(clean);
    if (!route) {
        refuse(404, kNotFoundText);
        return out;
    }
    out.route = route;

    std::string origin = req.header("Origin");
    auto ownOrigin = [&] {
        return std::any_of(options.ownOrigins.begin(), options.ownOrigins.end(),
                           [&](const std::string& o) { return equalFold(o, origin); });
    };
    // Fetch Metadata: a browser names the site of the page a request was made for.
    // A header sent twice is read as a cross-site request: which of two a
    // guard reads must not decide whether it lets the request through.
    size_t siteHeaders = static_cast<size_t>(
        std::count_if(req.headers.begin(), req.headers.end(),
                      [](const auto& h) { return equalFold(h.first, "Sec-Fetch-Site"); }));
    std::string site =
        siteHeaders > 1 ? std::string("cross-site") : toLowerAscii(req.header("Sec-Fetch-Site"));
    bool siteOk = siteHeaders == 0 || site == "same-origin" || site == "none";

    if (route->nativeOnly) {
        bool originOk = origin.empty() || (route->nativeOwnOrigin && ownOrigin());
        bool ok =
            (route->nativeMethod.empty() || req.method == route->nativeMethod) && originOk &&
            siteOk && req.hasHeader("X-Quilla-Local") && req.header("X-Quilla-Local") == "1" &&
            (!route->nativeJsonBody || req.header("Content-Type").starts_with("application/json"));
        if (!ok) {
            std::string why = !siteOk     ? "Sec-Fetch-Site " + quoteForLog(site, 40)
                              : !originOk ? "Origin " + quoteForLog(origin, 80)
                                          : "not the application shell";
            refuseLogged(kNativeOnlyText, why, route->headers);
            return out;
        }
    }
    if (route->origin == OriginRule::OwnOnly ||
        (route->origin == OriginRule::OwnOnlyForWrites && !isSafeMethod(req.method))) {
        bool originOk = origin.empty() || ownOrigin();
        if (!originOk || !siteOk) {
            std::string why = !siteOk ? "Sec-Fetch-Site " + quoteForLog(site, 40)
                                      : "Origin " + quoteForLog(origin, 80);
            refuseLogged("Origin not allowed", why, route->headers);
            return out;
        }
    }
    if (route->preflight && req.method == "OPTIONS") {
        Response r;
        r.headers = route->headers;
        r.status = 204;
        out.early = std::move(r);
        return out;
    }
    if (!route->methods.empty() && std::find(route->methods.begin(), route->methods.end(),
                                             req.method) == route->methods.end()) {
        refuse(405, kMethodNotAllowedText, route->headers);
        return out;
    }
    return out;
}

void runHandler(const ServerOptions& options, const Route& route, const Request& req,
                Response& res) {
    res.headers = route.headers;
    try {
        route.handler(req, res);
    } catch (const std::exception& e) {
        logf("%s handler %s failed: %s", options.logTag.c_str(), quoteForLog(req.path).c_str(),
             e.what());
        res = Response();
        replyText(res, 500, "Internal Server Error");
    } catch (...) {
        logf("%s handler %s failed", options.logTag.c_str(), quoteForLog(req.path).c_str());
        res = Response();
        replyText(res, 500, "Internal Server Error");
    }
}

void upgradeFailed(const ServerOptions& options, const Request& req, const std::string& why) {
    if (options.upgradeFailed) {
        options.upgradeFailed(req, why);
    } else {
        logf("%s upgrade %s failed: %s", options.logTag.c_str(), quoteForLog(req.path).c_str(),
             why.c_str());
    }
}

}  // namespace

Response dispatch(const ServerOptions& options, const Router& router, Request& request) {
    Routed r = routeRequest(options, router, request);
    if (r.early) {
        return std::move(*r.early);
    }
    Response res;
    if (!r.route->handler) {
        upgradeFailed(options, request, "not a WebSocket handshake");
        replyText(res, 400, "Bad Request");
        return res;
    }
    runHandler(options, *r.route, request, res);
    return res;
}

// ---------------------------------------------------------------------------
// Listeners and connections.

namespace {

// What the kit sets on every server context: TLS 1.2 at the least, and in
// TLS 1.2 only forward-secret key exchange (ECDHE) with AEAD ciphers (TLS 1.3
// suites are all of that kind and stay as OpenSSL has them); idle
// connections release their buffers, and the record layer wipes the plain
// text it held (a request may carry a PIN).
void applyKitSettings(asio::ssl::context& context) {
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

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

std::shared_ptr<asio::ssl::context> LazyTlsContext::get() {
    std::lock_guard lock(state_->mu);
    if (!state_->made) {
        if (!tlsLibraryReady()) {
            // No TLS without libssl; the next TLS connection tries again.
            return nullptr;
        }
        state_->made = true;
        state_->context = state_->make ? state_->make() : nullptr;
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

struct Server::State {
    ServerOptions options;
    Router router;

    struct Entry {
        std::unique_ptr<net::Listener> listener;
        TlsMode tls = TlsMode::Plain;
        std::shared_ptr<asio::ssl::context> context;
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

namespace {

using State = Server::State;

// Stack of the threads that only accept.
constexpr size_t kAcceptStack = 64u << 10;
// Largest read buffer a connection keeps while it waits for its next request.
constexpr size_t kIdleBuffer = 4096;
// Longest line of a chunked body (a chunk size with its extensions, a trailer field).
constexpr size_t kChunkLineLimit = 4096;

bool headerValueSafe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

enum class BodyOutcome { Ok, TooLarge, Malformed, Broken };

template <class Stream>
class HttpSession {
  public:
    HttpSession(std::shared_ptr<State> state, Stream stream,
                std::shared_ptr<asio::ssl::context> context)
        : st_(std::move(state)), stream_(std::move(stream)), context_(std::move(context)) {}

    void run() {
        const ServerOptions& o = st_->options;
        bool first = true;
        for (;;) {
            if (first) {
                tcp().expiresAfter(o.headerTimeout);
            } else {
                tcp().expiresIdleThen(SteadyClock::now() + o.idleTimeout, o.headerTimeout);
            }
            first = false;
            tcp().awaitingPeer(true);
            bhttp::request_parser<bhttp::empty_body> parser;
            parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.headerLimit, UINT32_MAX)));
            // The route decides the body limit once the head is read.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            ErrorCode ec;
            bhttp::read_header(stream_, buffer_, parser, ec);
            if (ec) {
                if (ec == bhttp::error::header_limit) {
                    refuse(431, "Request Header Fields Too Large");
                } else if (ec.category() ==
                               bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           ec != bhttp::error::end_of_stream &&
                           ec != bhttp::error::partial_message) {
                    refuse(400, "Bad Request");
                }
                // A deadline, the peer's close or a broken connection: close quietly.
                return;
            }
            if (!serveRequest(parser)) {
                return;
            }
            if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) {
                // An idle connection keeps no large buffer.
                buffer_.shrink_to_fit();
            }
        }
    }

  private:
    static constexpr bool kTls = std::is_same_v<Stream, net::TlsStream>;

    net::TcpStream& tcp() {
        if constexpr (kTls) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    // One request; false when the connection must end.
    bool serveRequest(bhttp::request_parser<bhttp::empty_body>& parser) {
        const ServerOptions& o = st_->options;
        auto& head = parser.get();
        // The body's share of the memory budget, given back once it is answered.
        MemoryBudget::Lease bodyLease = MemoryBudget::process().lease();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.remoteAddress = tcp().remoteAddress();
        req.tls = kTls;
        size_t hosts = 0, origins = 0;
        for (const auto& f : head) {
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            hosts += f.name() == bhttp::field::host;
            origins += f.name() == bhttp::field::origin;
        }
        unsigned version = head.version();
        bool keepAlive = head.keep_alive();

        // Framing: a lone "chunked" or a Content-Length, nothing else.
        bool chunked = false;
        if (head.count(bhttp::field::transfer_encoding) > 0) {
            auto value = head[bhttp::field::transfer_encoding];
            std::string te = toLowerAscii(trimBlanks(std::string_view(value.data(), value.size())));
            if (te != "chunked" || version < 11) {
                refuse(400, "Bad Request");
                return false;
            }
            chunked = true;
        }
        if (hosts > 1 || origins > 1) {
            refuse(400, "Bad Request");
            return false;
        }
        std::optional<uint64_t> length;
        if (auto l = parser.content_length()) {
            length = *l;
        }
        bool bodyComing = chunked || (length && *length > 0);

        Routed routed = routeRequest(o, st_->router, req);
        if (routed.early) {
            // A refusal ends the connection; a redirect or a preflight reply keeps it.
            bool keep = keepAlive && !bodyComing && routed.early->status < 400;
            if (!writeReply(req, *routed.early, keep, version) || !keep) {
                if (bodyComing) {
                    lingeringClose();
                }
                return false;
            }
            return true;
        }
        const Route& route = *routed.route;

        if (route.websocket && beast::websocket::is_upgrade(head)) {
            if (bodyComing || buffer_.size() > 0) {
                // Nothing may follow the handshake request before it is answered.
                upgradeFailed(o, req, "data sent before the handshake reply");
                refuse(400, "Bad Request");
                return false;
            }
            return upgrade(route, req, head);
        }
        if (!route.handler) {
            upgradeFailed(o, req, "not a WebSocket handshake");
            Response r;
            replyText(r, 400, "Bad Request");
            writeReply(req, r, false, version);
            if (bodyComing) {
                lingeringClose();
            }
            return false;
        }

        size_t limit = route.bodyLimit ? route.bodyLimit : o.bodyLimit;
        auto tooLarge = [&] {
            // What was read of it is dropped before the lingering close.
            req.body = std::string();
            bodyLease.reset();
            Response r;
            replyText(r, route.tooLargeStatus, route.tooLargeText);
            if (writeReply(req, r, false, version)) {
                lingeringClose();
            }
            return false;
        };
        if (length && *length > limit) {
            return tooLarge();
        }
        if (length && !bodyLease.cover(*length)) {
            logf("%s refused a body of %llu bytes for %s: the memory budget is taken",
                 o.logTag.c_str(), static_cast<unsigned long long>(*length),
                 quoteForLog(req.path).c_str());
            return tooLarge();
        }
        // A body that carries a secret is wiped, with what the connection
        // read of it, however the request ends.
        struct BodyWipe {
            HttpSession& session;
            Request& req;
            bool on;
            ~BodyWipe() {
                if (on) {
                    wipeString(req.body);
                    session.wipeReadBuffer();
                }
            }
        } bodyWipe{*this, req, route.wipeBody && bodyComing};
        if (bodyComing) {
            if (buffer_.size() == 0 &&
                bhttp::token_list(head[bhttp::field::expect]).exists("100-continue")) {
                tcp().expiresAfter(o.writeTimeout);
                ErrorCode ec;
                asio::write(stream_,
                            asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
                if (ec) {
                    return false;
                }
            }
            tcp().expiresAfter(o.bodyTimeout);
            BodyOutcome b = chunked ? readChunked(limit, bodyLease, req.body, route.wipeBody)
                                    : readLength(*length, req.body);
            if (b == BodyOutcome::TooLarge) {
                return tooLarge();
            }
            if (b == BodyOutcome::Malformed) {
                refuse(400, "Bad Request");
                return false;
            }
            if (b == BodyOutcome::Broken) {
                return false;
            }
        }
        Response res;
        tcp().awaitingPeer(false);
        runHandler(o, route, req, res);
        return writeReply(req, res, keepAlive, version) && keepAlive;
    }

    bool upgrade(const Route& route, const Request& req, const UpgradeRequest& head) {
        const ServerOptions& o = st_->options;
        WsAcceptOptions wo;
        wo.readLimit = route.wsReadLimit ? route.wsReadLimit : o.wsReadLimit;
        wo.handshakeTimeout = o.headerTimeout;
        wo.writeTimeout = o.wsWriteTimeout;
        wo.maxFrames = o.wsMaxFrames;
        wo.messageTimeout = o.wsMessageTimeout;
        wo.tlsContext = context_;
        tcp().expiresNever();
        auto ws = WsConnection::accept(std::move(stream_), head, wo);
        if (!ws) {
            upgradeFailed(o, req, ws.error().text());
            return false;
        }
        try {
            route.websocket(req, *ws);
        } catch (const std::exception& e) {
            logf("%s WebSocket handler %s failed: %s", o.logTag.c_str(),
                 quoteForLog(req.path).c_str(), e.what());
        } catch (...) {
            logf("%s WebSocket handler %s failed", o.logTag.c_str(), quoteForLog(req.path).c_str());
        }
        return false;
    }

    // Makes at least `n` bytes available in the buffer; false on a read failure.
    bool fill(size_t n) {
        while (buffer_.size() < n) {
            ErrorCode ec;
            size_t want = std::max<size_t>(n - buffer_.size(), 16384);
            size_t got = stream_.read_some(buffer_.prepare(want), ec);
            if (ec) {
                return false;
            }
            buffer_.commit(got);
        }
        return true;
    }

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    BodyOutcome readLength(uint64_t length, std::string& body) {
        body.resize(static_cast<size_t>(length));
        size_t have = std::min<size_t>(buffer_.size(), body.size());
        std::memcpy(body.data(), buffer_.data().data(), have);
        buffer_.consume(have);
        while (have < body.size()) {
            ErrorCode ec;
            size_t got =
                stream_.read_some(asio::buffer(body.data() + have, body.size() - have), ec);
            if (ec) {
                return BodyOutcome::Broken;
            }
            have += got;
        }
        return BodyOutcome::Ok;
    }

    // One CRLF-terminated line of a chunked body, without its CRLF; a bare
    // LF or CR, or a line that never ends, is malformed.
    BodyOutcome readLine(std::string& line) {
        size_t scanned = 0;
        for (;;) {
            std::string_view b = buffered();
            size_t nl = b.find('\n', scanned);
            if (nl != std::string_view::npos) {
                if (nl == 0 || b[nl - 1] != '\r') {
                    return BodyOutcome::Malformed;
                }
                std::string_view l = b.substr(0, nl - 1);
                if (l.find('\r') != std::string_view::npos) {
                    return BodyOutcome::Malformed;
                }
                line.assign(l);
                buffer_.consume(nl + 1);
                return BodyOutcome::Ok;
            }
            if (b.size() > kChunkLineLimit) {
                return BodyOutcome::Malformed;
            }
            scanned = b.size();
            if (!fill(b.size() + 1)) {
                return BodyOutcome::Broken;
            }
        }
    }

    static bool isTchar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }

    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    static bool validExtensions(std::string_view s) {
        size_t i = 0;
        auto blanks = [&] {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
                ++i;
            }
        };
        auto token = [&] {
            size_t start = i;
            while (i < s.size() && isTchar(s[i])) {
                ++i;
            }
            return i > start;
        };
        for (;;) {
            blanks();
            if (i == s.size()) {
                return true;
            }
            if (s[i] != ';') {
                return false;
            }
            ++i;
            blanks();
            if (!token()) {
                return false;
            }
            blanks();
            if (i < s.size() && s[i] == '=') {
                ++i;
                blanks();
                if (i < s.size() && s[i] == '"') {
                    ++i;
                    bool closed = false;
                    while (i < s.size()) {
                        char c = s[i++];
                        if (c == '"') {
                            closed = true;
                            break;
                        }
                        if (c == '\\') {
                            if (i == s.size()) {
                                return false;
                            }
                            ++i;
                        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                            return false;
                        }
                    }
                    if (!closed) {
                        return false;
                    }
                } else if (!token()) {
                    return false;
                }
            }
        }
    }

    // Zeroes everything the read buffer holds but what is still unread (the
    // start of a next request), and what it held before.
    void wipeReadBuffer() {
        std::string unread(buffered());
        buffer_.consume(buffer_.size());
        auto all = buffer_.prepare(buffer_.capacity());
        OPENSSL_cleanse(all.data(), all.size());
        if (!unread.empty()) {
            asio::buffer_copy(buffer_.prepare(unread.size()), asio::buffer(unread));
            buffer_.commit(unread.size());
            wipeString(unread);
        }
    }

    // Appends to a body; with `wipe` a body that must grow moves to a larger
    // buffer and its old one is zeroed first.
    static void appendBody(std::string& body, std::string_view more, bool wipe) {
        if (wipe && body.size() + more.size() > body.capacity()) {
            std::string larger;
            larger.reserve(std::max(2 * body.capacity(), body.size() + more.size()));
            larger = body;
            wipeString(body);
            body.swap(larger);
        }
        body.append(more);
    }

    BodyOutcome readChunked(size_t limit, MemoryBudget::Lease& lease, std::string& body,
                            bool wipe) {
        std::string line;
        for (;;) {
            if (auto r = readLine(line); r != BodyOutcome::Ok) {
                return r;
            }
            size_t digits = 0;
            uint64_t size = 0;
            while (digits < line.size() && hexDigitValue(line[digits]) >= 0) {
                if (digits == 16) {
                    return BodyOutcome::Malformed;
                }
                size = size * 16 + static_cast<uint64_t>(hexDigitValue(line[digits]));
                ++digits;
            }
            if (digits == 0 || !validExtensions(std::string_view(line).substr(digits))) {
                return BodyOutcome::Malformed;
            }
            if (size == 0) {
                break;
            }
            if (size > limit - body.size() || !lease.cover(body.size() + size)) {
                return BodyOutcome::TooLarge;
            }
            size_t chunk = static_cast<size_t>(size);
            while (chunk > 0) {
                if (buffer_.size() == 0 && !fill(1)) {
                    return BodyOutcome::Broken;
                }
                size_t take = std::min(chunk, buffer_.size());
                appendBody(body, buffered().substr(0, take), wipe);
                buffer_.consume(take);
                chunk -= take;
            }
            if (!fill(2)) {
                return BodyOutcome::Broken;
            }
            if (buffered().substr(0, 2) != "\r\n") {
                return BodyOutcome::Malformed;
            }
            buffer_.consume(2);
        }
        // Trailer fields, read and dropped, up to the empty line.
        size_t trailer = 0;
        for (;;) {
            if (auto r = readLine(line); r != BodyOutcome::Ok) {
                return r;
            }
            if (line.empty()) {
                return BodyOutcome::Ok;
            }
            trailer += line.size();
            if (trailer > st_->options.headerLimit || line.find(':') == std::string::npos) {
                return BodyOutcome::Malformed;
            }
        }
    }

    bool writeReply(const Request& req, const Response& res, bool keepAlive, unsigned version) {
        tcp().expiresAfter(st_->options.writeTimeout);
        bhttp::response<bhttp::string_body> out;
        out.version(version == 10 ? 10 : 11);
        out.result(static_cast<unsigned>(res.status));
        for (const auto& [k, v] : res.headers) {
            if (!headerValueSafe(k) || !headerValueSafe(v) || k.empty()) {
                logf("%s dropped a reply header with a line break: %s", st_->options.logTag.c_str(),
                     quoteForLog(k, 40).c_str());
                continue;
            }
            out.insert(k, v);
        }
        bool bodyAllowed = res.status != 204 && res.status != 304 && res.status >= 200;
        if (bodyAllowed && !res.body.empty() && out.find(bhttp::field::content_type) == out.end()) {
            out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        }
        out.keep_alive(keepAlive);
        ErrorCode ec;
        if (!bodyAllowed) {
            bhttp::write(stream_, out, ec);
        } else if (req.method == "HEAD") {
            out.content_length(res.body.size());
            bhttp::response_serializer<bhttp::string_body> sr(out);
            bhttp::write_header(stream_, sr, ec);
        } else {
            out.body() = res.body;
            out.prepare_payload();
            bhttp::write(stream_, out, ec);
        }
        return !ec;
    }

    bool simpleReply(int status, std::string_view text) {
        Request req;
        Response res;
        replyText(res, status, text);
        return writeReply(req, res, false, 11);
    }

    // A refusal of a request that was not read to its end: the reply, then
    // the lingering close.
    void refuse(int status, std::string_view text) {
        if (simpleReply(status, text)) {
            lingeringClose();
        }
    }

    // After a reply sent before the request was read to its end: stop
    // sending, then read and drop what the client still sends (within the
    // linger limits), so that it sees the reply instead of a reset.
    void lingeringClose() {
        const ServerOptions& o = st_->options;
        net::TcpStream& t = tcp();
        t.shutdownSend();
        const auto end = SteadyClock::now() + o.lingerTime;
        char drop[65536];
        size_t dropped = 0;
        while (dropped < o.lingerBytes) {
            auto now = SteadyClock::now();
            if (now >= end) {
                break;
            }
            t.expiresAt(std::min(end, now + o.lingerIdle));
            ErrorCode ec;
            size_t n =
                t.read_some(asio::buffer(drop, std::min(sizeof drop, o.lingerBytes - dropped)), ec);
            if (ec) {
                break;
            }
            dropped += n;
        }
    }

    std::shared_ptr<State> st_;
    Stream stream_;
    std::shared_ptr<asio::ssl::context> context_;
    beast::flat_buffer buffer_;
};

void serveConnection(const std::shared_ptr<State>& state, TlsMode mode,
                     std::shared_ptr<asio::ssl::context> context, UniqueFd fd,
                     const std::shared_ptr<LazyTlsContext>& lazyContext = nullptr,
                     const std::shared_ptr<net::ShedGroup>& shedGroup = nullptr) {
    const ServerOptions& o = state->options;
    net::TcpStream tcp(std::move(fd));
    if (shedGroup) {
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
        tls = *first == 0x16;
    }
    if (!tls) {
        HttpSession<net::TcpStream>(state, std::move(tcp), nullptr).run();
        return;
    }
    if (!context && lazyContext) {
        context = lazyContext->get();
    }
    if (!context) {
        return;  // TLS asked for where no certificate is at hand
    }
    net::TlsStream stream(std::move(tcp), *context);
    stream.next_layer().expiresAfter(o.headerTimeout);
    ErrorCode ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        return;
    }
    HttpSession<net::TlsStream>(state, std::move(stream), context).run();
}

void acceptOn(const std::shared_ptr<State>& state, const std::shared_ptr<State::Entry>& entry) {
    entry->listener->onDescriptorsExhausted([] { return net::Shedder::process().relieve(); });
    Status st = entry->listener->run([&](UniqueFd fd) {
        // Room for this one: the connection silent longest goes when
        // descriptors run short.
        net::Shedder::process().admit(*entry->shedGroup, fd.get());
        state->active.fetch_add(1);
        connectionThreadStarted();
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
    if (!st && !state->stopping && !state->failure) {
        state->failure = st.error();
    }
    state->cv.notify_all();
}

void startEntry(const std::shared_ptr<State>& state, const std::shared_ptr<State::Entry>& entry) {
    // Called with state->mu held.
    entry->running = true;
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
    if (spec.tls == TlsMode::Tls && !spec.tlsContext && !spec.lazyTlsContext) {
        return fail("listen tcp " + spec.host + ": TLS without a certificate");
    }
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
    entry->lazyContext =
        spec.tls == TlsMode::Plain || spec.tlsContext ? nullptr : spec.lazyTlsContext;
    uint16_t port = entry->listener->port();
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(entry);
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

void Server::stop() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (const auto& e : state_->entries) {
        e->listener->stop();
    }
    state_->cv.notify_all();
}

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
