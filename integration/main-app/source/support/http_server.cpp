/*
 * Serves HTTP/1.1 with blocking calls, one detached thread per accepted connection.
 * Server::serve() accepts sockets and hands each to serveConnection, which loops over the requests
 * of that connection: read the head, let routeRequest pick a route or an early reply, read the
 * body, run the handler, write the reply. The guards thus run before the body is read, and a
 * refused upload is never stored. Connection threads share one Server::State, whose options and
 * router are only read once serving starts. dispatch follows the same routing and handler steps
 * without a socket.
 */
#include "support/http_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The sizes are compared first, so strings of different length are never lowercased.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// Percent-decoding of a path ('+' stays as it is).
std::optional<std::string> percentDecode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // An escape needs two more characters: for "%4" i is 0 and 0 + 2 >= 2, so it is
            // refused, while "%41" passes with 2 < 3.
            if (i + 2 >= raw.size()) {
                return std::nullopt;
            }
            int hi = hexDigitValue(raw[i + 1]);
            int lo = hexDigitValue(raw[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a slash, which cleanPath and the route table then
            // treat like any other slash.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Methods compare with case, so "get" counts as a write and meets the stricter origin rule.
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

// An absent header and an empty one look the same here; hasHeader tells them apart.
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

// Erases first and appends after, so the header moves to the end of the list. `name` must not
// point into `headers`, since the erase would change the text it views.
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

// Leaves the status alone: 200 unless the caller has set another.
void replyJson(Response& res, const Json& value) {
    res.set("Content-Type", "application/json");
    res.body = writeJson(value);
}

// Changes `routes_`, so pointers returned earlier by match() no longer hold. There is no lock:
// register every route before the router is given to a Server.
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

// Two different patterns of equal length cannot both match one path, so the strict comparison
// leaves no tie. With "/", "/api/" and "/api/hub/" registered, "/api/hub/x" matches all three, and
// the last wins with 9 characters against 5 and 1.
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

// An exact route for the path without the slash takes precedence, so both forms can be registered
// side by side without a redirect.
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

// Splits at slashes and keeps a stack of elements, where ".." removes the last one and does
// nothing at the root. "/a//b/../c/" leaves a and c and gives "/a/c/"; "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // `<=` also visits the empty element after a final slash; i then becomes size + 1 and ends the
    // loop.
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
    // Returns before the trailing-slash step, so "/" or "/.." does not become "//".
    if (out.empty()) {
        return "/";
    }
    // A trailing slash (or a trailing "." / ".." element naming a folder) stays.
    if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
        out += "/";
    }
    return out;
}

namespace {

// Either `early` is set or `route` is not null, and callers rely on this when they use `route`
// unchecked. The pointer refers into the router's own table.
struct Routed {
    const Route* route = nullptr;
    std::optional<Response> early;  // a reply made by the kit; the handler does not run
    bool closeAfter = false;        // the body was not read: the connection must close
};

// Guards and routing that need only the request head.
Routed routeRequest(const ServerOptions& options, const Router& router, Request& req) {
    Routed out;
    auto refuse = [&](int status, std::string_view text, const Headers& extra = {}) {
        Response r;
        r.headers = extra;
        replyText(r, status, text);
        out.early = std::move(r);
        out.closeAfter = true;
    };

    if (!options.allowedHosts.empty()) {
        std::string host = req.header("Host");
        bool ok = std::any_of(options.allowedHosts.begin(), options.allowedHosts.end(),
                              [&](const std::string& h) { return equalFold(h, host); });
        if (!ok) {
            refuse(403, "Host not allowed");
            return out;
        }
    }

    // The path part of the target; an absolute-form target drops its scheme and authority.
    std::string_view target = req.target;
    if (auto p = target.find("://"); p != std::string_view::npos && !target.starts_with("/")) {
        size_t slash = target.find('/', p + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
    std::string_view rawPath = target.substr(0, target.find('?'));
    req.query = target.find('?') == std::string_view::npos
                    ? std::string()
                    : std::string(target.substr(target.find('?') + 1));
    auto decoded = decodePath(rawPath);
    // Also refuses targets that are no path, such as the "*" of "OPTIONS *", and a path with an
    // encoded NUL.
    if (!decoded || !rawPath.starts_with('/') || decoded->find('\0') != std::string::npos) {
        refuse(400, "Bad Request");
        return out;
    }
    std::string clean = cleanPath(*decoded);
    auto redirect = [&](const std::string& to) {
        Response r;
        r.status = 301;
        std::string loc = to + (req.query.empty() ? "" : "?" + req.query);
        r.set("Location", loc);
        if (req.method == "GET" || req.method == "HEAD") {
            r.set("Content-Type", "text/html; charset=utf-8");
            r.body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
        }
        out.early = std::move(r);
        out.closeAfter = true;
    };
    // Compared after decoding, so "/a/%2e%2e/b" is seen as "/a/../b" and redirected to "/b". Only
    // paths in clean form reach the route table.
    if (clean != *decoded) {
        redirect(clean);
        return out;
    }
    // Asked before match(), so the redirect wins even when a "/" route would take the path.
    if (auto to = router.slashRedirect(clean)) {
        redirect(*to);
        return out;
    }
    req.path = clean;

    const Route* route = router.match(clean);
    if (!route) {
        refuse(404, "404 page not found");
        return out;
    }
    out.route = route;

    if (route->nativeOnly) {
        // A web page must send a preflight before it can add X-Quilla-Local to a cross-origin
        // request, and that preflight carries an Origin, so it is refused here. This guard comes
        // before `preflight`, which therefore cannot answer it.
        bool ok =
            (route->nativeMethod.empty() || req.method == route->nativeMethod) &&
            req.header("Origin").empty() && req.hasHeader("X-Quilla-Local") &&
            req.header("X-Quilla-Local") == "1" &&
            (!route->nativeJsonBody || req.header("Content-Type").starts_with("application/json"));
        if (!ok) {
            // The route's own headers go along, so a refusal carries the same ones as a normal
            // reply; refusals made before a route is known have none.
            refuse(403, kNativeOnlyText, route->headers);
            return out;
        }
    }
    // Under OwnOnlyForWrites a foreign GET or OPTIONS goes on, while a foreign POST is checked.
    // Under OwnOnly the check also covers OPTIONS, so a foreign preflight gets 403 instead of 204.
    if (route->origin == OriginRule::OwnOnly ||
        (route->origin == OriginRule::OwnOnlyForWrites && !isSafeMethod(req.method))) {
        std::string origin = req.header("Origin");
        bool ok = origin.empty() ||
                  std::any_of(options.ownOrigins.begin(), options.ownOrigins.end(),
                              [&](const std::string& o) { return equalFold(o, origin); });
        if (!ok) {
            refuse(403, "Origin not allowed", route->headers);
            return out;
        }
    }
    if (route->preflight && req.method == "OPTIONS") {
        Response r;
        r.headers = route->headers;
        r.status = 204;
        out.early = std::move(r);
        out.closeAfter = true;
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
    // Set before the handler runs, so the handler can replace or extend them.
    res.headers = route.headers;
    try {
        route.handler(req, res);
    } catch (const std::exception& e) {
        logf("%s handler %s failed: %s", options.logTag.c_str(), req.path.c_str(), e.what());
        // Starts from an empty reply, so nothing the handler had set before it threw is sent. The
        // error text goes to the log and not to the client.
        res = Response();
        replyText(res, 500, "Internal Server Error");
    } catch (...) {
        logf("%s handler %s failed", options.logTag.c_str(), req.path.c_str());
        res = Response();
        replyText(res, 500, "Internal Server Error");
    }
}

}  // namespace

// Fills in the path and query of `request`. Body limits and upgrades are handled in
// serveConnection, so they play no part here.
Response dispatch(const ServerOptions& options, const Router& router, Request& request) {
    Routed r = routeRequest(options, router, request);
    if (r.early) {
        return std::move(*r.early);
    }
    Response res;
    runHandler(options, *r.route, request, res);
    return res;
}

// Held by the Server and by each connection thread, so the options, routes and io context outlive
// the Server while a request is still running.
struct Server::State {
    ServerOptions options;
    Router router;
    // Needed to construct the sockets and the acceptor; every call on them blocks, so it is never
    // run. It must be declared before `acceptor`, which is built from it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Atomic because serve() reads it without taking `mu`.
    std::atomic<bool> stopping{false};
    std::mutex mu;  // guards the acceptor's open and close
};

namespace {

void writeResponse(tcp::socket& socket, const Request& req, const Response& res, bool keepAlive,
                   unsigned version, beast::error_code& ec) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) {
        // insert keeps repeated names, so several headers of one name added with Response::add all
        // go out.
        out.insert(k, v);
    }
    // HTTP allows no body with 1xx, 204 and 304. Such a reply goes out without its body text, even
    // if a handler has set one.
    bool bodyAllowed = res.status != 204 && res.status != 304 && res.status >= 200;
    if (bodyAllowed && !res.body.empty() && out.find(bhttp::field::content_type) == out.end()) {
        out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    out.keep_alive(keepAlive);
    if (!bodyAllowed) {
        bhttp::write(socket, out, ec);
        return;
    }
    // A HEAD reply states the length the body would have, but sends the head alone.
    if (req.method == "HEAD") {
        out.content_length(res.body.size());
        bhttp::response_serializer<bhttp::string_body> sr(out);
        bhttp::write_header(socket, sr, ec);
        return;
    }
    out.body() = res.body;
    // Sets Content-Length from the body, so it must come after the body is assigned; a client on a
    // kept connection needs it to find the end of the reply.
    out.prepare_payload();
    bhttp::write(socket, out, ec);
}

void simpleReply(tcp::socket& socket, int status, std::string_view text) {
    Request req;
    Response res;
    replyText(res, status, text);
    beast::error_code ec;
    // The empty request has no method, so it is not taken for HEAD and the text is sent; 11 stands
    // for HTTP/1.1.
    writeResponse(socket, req, res, false, 11, ec);
}

// After a reply sent before the request body was read: stop sending, then
// read and drop what the client still sends for a short while, so the client
// sees the reply instead of a reset.
void lingeringClose(tcp::socket& socket, size_t limit) {
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Each recv waits at most half a second. A client that keeps sending is read until `limit`
    // bytes are dropped, so the thread is not held without bound.
    timeval tv{0, 500000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    size_t dropped = 0;
    while (dropped < limit) {
        ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        dropped += static_cast<size_t>(n);
    }
}

// Owns the socket until the connection ends or an upgrade takes it over. `break` leads to the
// shutdown and close at the end.
void serveConnection(std::shared_ptr<Server::State> state, tcp::socket socket) {
    const ServerOptions& options = state->options;
    // Outlives the single request: bytes read past the end of one request stay here for the next.
    beast::flat_buffer buffer;
    beast::error_code ec;
    std::string remote;
    if (auto ep = socket.remote_endpoint(ec); !ec) {
        remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<uint32_t>(options.headerLimit));
        // The route decides the body limit once the head is read.
        parser.body_limit(std::numeric_limits<uint64_t>::max());
        bhttp::read_header(socket, buffer, parser, ec);
        // The client closed or reset the connection, as is usual between kept-alive requests, so
        // there is nobody to answer.
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
            break;
        }
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                simpleReply(socket, 431, "Request Header Fields Too Large");
            } else {
                simpleReply(socket, 400, "Bad Request");
            }
            break;
        }
        auto& head = parser.get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.remoteAddress = remote;
        for (const auto& f : head) {
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        bool keepAlive = head.keep_alive();
        unsigned version = head.version();

        Routed routed = routeRequest(options, state->router, req);
        if (routed.early) {
            // The body was not read: answer and close, so nothing of it is taken
            // for a next request.
            bool drained = parser.is_done();
            writeResponse(socket, req, *routed.early, keepAlive && drained, version, ec);
            if (!ec && !drained) {
                lingeringClose(socket, options.bodyLimit * 2);
            }
            if (ec || !keepAlive || !drained) {
                break;
            }
            continue;
        }
        const Route& route = *routed.route;
        if (route.upgrade && containsFold(req.header("Upgrade"), "websocket")) {
            // The duplicate keeps the connection open after the socket object is closed. The
            // socket must not be shut down here, since that would end the connection for the
            // duplicate too. If duplicating fails, the connection just closes.
            UniqueFd fd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
            std::string leftover = beast::buffers_to_string(buffer.data());
            beast::error_code ignored;
            socket.close(ignored);
            if (fd) {
                try {
                    route.upgrade(req, std::move(fd), std::move(leftover));
                } catch (const std::exception& e) {
                    logf("%s upgrade %s failed: %s", options.logTag.c_str(), req.path.c_str(),
                         e.what());
                }
            }
            return;
        }
        size_t limit = route.bodyLimit ? route.bodyLimit : options.bodyLimit;
        parser.body_limit(limit);
        // The route's refusal of an oversized body; the rest of it is drained, unread.
        auto refuseTooLarge = [&] {
            Response r;
            replyText(r, route.tooLargeStatus, route.tooLargeText);
            writeResponse(socket, req, r, false, version, ec);
            if (!ec) {
                lingeringClose(socket, options.bodyLimit * 2);
            }
        };
        // A declared length over the limit is refused before the client is told to go on. A
        // chunked body declares none, so the parser's limit catches it during the read below.
        if (auto len = parser.content_length(); len && *len > limit) {
            refuseTooLarge();
            break;
        }
        // The client is holding its body back until it gets this interim reply; without it the
        // read below could wait for a body that does not come.
        if (bhttp::token_list(head[bhttp::field::expect]).exists("100-continue") &&
            !parser.is_done()) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
            bhttp::write(socket, cont, ec);
            if (ec) {
                break;
            }
        }
        bhttp::read(socket, buffer, parser, ec);
        if (ec == bhttp::error::body_limit) {
            refuseTooLarge();
            break;
        }
        if (ec) {
            // A client that went away in the middle of the body gets no reply; a malformed body
            // gets 400.
            if (ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                ec != bhttp::error::partial_message) {
                simpleReply(socket, 400, "Bad Request");
            }
            break;
        }
        req.body = std::move(parser.get().body());
        Response res;
        runHandler(options, route, req, res);
        writeResponse(socket, req, res, keepAlive, version, ec);
        if (ec || !keepAlive) {
            break;
        }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

Server::Server(ServerOptions options, Router router) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->router = std::move(router);
}

// stop() does not wait. serve() uses `state_` through this object, so it must have returned before
// the Server is destroyed; connection threads hold their own reference.
Server::~Server() {
    stop();
}

Status Server::listen(const std::string& host, uint16_t port) {
    std::lock_guard lock(state_->mu);
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail("listen tcp " + host + ": " + ec.message());
    }
    tcp::endpoint ep(address, port);
    std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
    // Set up in a local acceptor and moved into the state only when every step has succeeded, so a
    // failed listen leaves the earlier acceptor as it was.
    tcp::acceptor acceptor(state_->io);
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(ep, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(where + ec.message());
    }
    state_->acceptor = std::move(acceptor);
    // Lets serve() run again after an earlier stop().
    state_->stopping = false;
    return {};
}

// Asks the socket itself, so it gives the real port when listen was called with 0; without a bound
// acceptor it returns 0.
uint16_t Server::port() const {
    beast::error_code ec;
    auto ep = state_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

Status Server::serve() {
    for (;;) {
        tcp::socket socket(state_->io);
        beast::error_code ec;
        state_->acceptor.accept(socket, ec);
        // Tested before `ec`, because the shutdown in stop() can make accept fail and that is a
        // normal end. A connection accepted at that moment is closed with its socket.
        if (state_->stopping) {
            break;
        }
        if (ec) {
            // These errors pass with time. The pause keeps the loop from spinning while, say,
            // descriptors have run out.
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::lock_guard lock(state_->mu);
            state_->acceptor.close(ec);
            return fail("accept: " + ec.message());
        }
        try {
            std::thread(serveConnection, state_, std::move(socket)).detach();
        } catch (const std::system_error& e) {
            // No thread to be had: this connection is dropped, the server goes on.
            logf("%s connection dropped: %s", state_->options.logTag.c_str(), e.what());
        }
    }
    std::lock_guard lock(state_->mu);
    beast::error_code ec;
    state_->acceptor.close(ec);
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
    // Set before the shutdown, so the woken accept loop finds it true and does not report an
    // error.
    state_->stopping = true;
    if (state_->acceptor.is_open()) {
        // Wakes a thread blocked in accept; serve() then closes the acceptor.
        ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    }
}

}  // namespace quilla::http
