// The HTTP session of one connection of the server kit: its requests one
// after another, each head read under its deadline, the guards and the route
// table asked, the body read, the handler run and the reply written; a
// refusal closes with a lingering read; a WebSocket upgrade hands the stream
// to a WsConnection on the same thread.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>
#include <limits>
#include <type_traits>

#include "support/http/body_reader.hpp"
#include "support/http/detail.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/secret.hpp"
#include "support/strings.hpp"
#include "support/tcp_stream.hpp"
#include "support/websocket.hpp"

namespace quilla::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

using State = Server::State;
using detail::BodyOutcome;
using detail::Routed;
using detail::routeRequest;
using detail::runHandler;
using detail::upgradeFailed;

// Largest read buffer a connection keeps while it waits for its next request.
constexpr size_t kIdleBuffer = 4096;

bool headerValueSafe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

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
                    session.body_.wipeReadBuffer();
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
            BodyOutcome b = chunked ? body_.readChunked(limit, bodyLease, req.body, route.wipeBody)
                                    : body_.readLength(*length, req.body);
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
    detail::BodyReader<Stream> body_{stream_, buffer_, st_->options.headerLimit};
};

}  // namespace

namespace detail {

void serveHttp(const std::shared_ptr<Server::State>& state, net::TcpStream stream) {
    HttpSession<net::TcpStream>(state, std::move(stream), nullptr).run();
}

void serveHttp(const std::shared_ptr<Server::State>& state, net::TlsStream stream,
               std::shared_ptr<asio::ssl::context> context) {
    HttpSession<net::TlsStream>(state, std::move(stream), std::move(context)).run();
}

}  // namespace detail

}  // namespace quilla::http
