#include "support/websocket.hpp"

#include <utility>  // before Asio's awaitable, which uses std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "support/codec.hpp"
#include "support/environment.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;
using PlainWs = websocket::stream<net::TcpStream>;
using TlsWs = websocket::stream<net::TlsStream>;
constexpr const char* kClosedText = "use of closed network connection";
}  // namespace

// Everything below runs on the shared I/O context's single thread, except
// where a function says otherwise; callers wait for it through futures.
struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context& io = net::ioContext();
    std::shared_ptr<asio::ssl::context> ssl;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    asio::ip::tcp::resolver resolver{io};
    asio::steady_timer openTimer{io};
    asio::steady_timer readTimer{io};
    asio::steady_timer writeTimer{io};
    beast::flat_buffer readBuffer;
    std::mutex readMu;
    std::timed_mutex writeMu;
    std::atomic<bool> closed{false};
    std::atomic<bool> openTimedOut{false};
    std::atomic<bool> openCancelled{false};
    std::atomic<bool> readTimedOut{false};
    std::atomic<bool> writeTimedOut{false};
    std::chrono::milliseconds writeTimeout{5000};
    std::string remote;
    std::string target;
    http::Headers headers;

    net::TcpStream& lowest() { return tls ? tls->next_layer().next_layer() : plain->next_layer(); }

    template <typename F>
    void withStream(F&& f) {
        if (tls) {
            f(*tls);
        } else {
            f(*plain);
        }
    }

    // On the I/O thread: ends every operation in progress.
    void abortNow() {
        closed = true;
        resolver.cancel();
        lowest().shutdown();
        lowest().close();
    }
    // Any thread: the peer is cut off at once, the rest follows on the I/O thread.
    void abort() {
        closed = true;
        lowest().shutdown();
        asio::post(io, [self = shared_from_this()] { self->abortNow(); });
    }
};

namespace {

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || endsWith(host, ".localhost")) {
        return true;
    }
    ErrorCode ec;
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::string exceptionText(std::exception_ptr e) {
    if (!e) {
        return "";
    }
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code().message();
    } catch (const std::exception& x) {
        return x.what();
    }
    return "unknown error";
}

// No "Server: Boost.Beast/..." in the handshake reply.
void quietHandshake(auto& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.erase(bhttp::field::server); }));
}

// Messages go out at once, not after the peer's delayed ACK of their first piece.
void sendAtOnce(asio::ip::tcp::socket& socket) {
    ErrorCode ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> openClient(std::shared_ptr<WsConnection::Impl> s, Url url, Url proxy) {
    bool viaProxy = !proxy.host.empty();
    std::string host = viaProxy ? proxy.host : url.host;
    std::string port = viaProxy ? proxy.effectivePort() : url.effectivePort();
    auto endpoints = co_await s->resolver.async_resolve(host, port, asio::use_awaitable);
    auto& socket = s->lowest().socket();
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    sendAtOnce(socket);
    if (viaProxy) {
        std::string authority = url.host.find(':') != std::string::npos
                                    ? "[" + url.host + "]:" + url.effectivePort()
                                    : url.host + ":" + url.effectivePort();
        bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
        req.set(bhttp::field::host, authority);
        if (!proxy.userinfo.empty()) {
            req.set(
                bhttp::field::proxy_authorization,
                "Basic " + base64Encode(percentDecode(proxy.userinfo).value_or(proxy.userinfo)));
        }
        co_await bhttp::async_write(socket, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.skip(true);
        co_await bhttp::async_read_header(socket, buffer, parser, asio::use_awaitable);
        if (parser.get().result_int() != 200) {
            throw std::runtime_error("proxy refused the tunnel: " +
                                     std::to_string(parser.get().result_int()));
        }
    }
    s->remote = s->lowest().remoteAddress();
    if (s->tls) {
        auto& tlsStream = s->tls->next_layer();
        if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str())) {
            throw std::runtime_error("tls: cannot set server name");
        }
        tlsStream.set_verify_mode(asio::ssl::verify_peer);
        tlsStream.set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await tlsStream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await s->tls->async_handshake(url.hostPort(), url.target(), asio::use_awaitable);
    } else {
        co_await s->plain->async_handshake(url.hostPort(), url.target(), asio::use_awaitable);
    }
}

asio::awaitable<void> openServer(std::shared_ptr<WsConnection::Impl> s,
                                 std::shared_ptr<const UpgradeRequest> req) {
    if (s->tls) {
        quietHandshake(*s->tls);
        co_await s->tls->async_accept(*req, asio::use_awaitable);
    } else {
        quietHandshake(*s->plain);
        co_await s->plain->async_accept(*req, asio::use_awaitable);
    }
}

// Runs an opening coroutine on the I/O context under a time limit and waits for it.
template <typename Make>
std::string runOpening(const std::shared_ptr<WsConnection::Impl>& s,
                       std::chrono::milliseconds limit, std::stop_token stop, Make make) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::post(s->io, [s, done, limit, make] {
        s->openTimer.expires_after(limit);
        s->openTimer.async_wait([s](ErrorCode ec) {
            if (!ec) {
                s->openTimedOut = true;
                s->abortNow();
            }
        });
        asio::co_spawn(s->io, make(), [s, done](std::exception_ptr e) {
            s->openTimer.cancel();
            done->set_value(exceptionText(e));
        });
    });
    std::string err;
    {
        std::stop_callback onStop(stop, [&s] {
            s->openCancelled = true;
            s->abort();
        });
        err = result.get();
    }
    if (s->openTimedOut) {
        return "i/o timeout";
    }
    if (s->openCancelled) {
        return "operation cancelled";
    }
    if (err.empty() && s->closed) {
        return "operation cancelled";
    }
    return err;
}

template <typename Stream>
Status acceptOn(const std::shared_ptr<WsConnection::Impl>& impl, const UpgradeRequest& request,
                const WsAcceptOptions& options, Stream& stream) {
    impl->writeTimeout = options.writeTimeout;
    impl->target = std::string(request.target());
    for (const auto& f : request) {
        impl->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    impl->remote = impl->lowest().remoteAddress();
    stream.read_message_max(options.readLimit);
    stream.auto_fragment(false);  // a message goes out as one frame
    // From here on the socket works on the shared I/O context.
    impl->lowest().socket();
    auto req = std::make_shared<const UpgradeRequest>(request);
    std::string err = runOpening(impl, options.handshakeTimeout, {},
                                 [impl, req] { return openServer(impl, req); });
    if (!err.empty()) {
        impl->abort();
        return fail(err);
    }
    return {};
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
    impl_->abort();
}

Result<std::shared_ptr<WsConnection>> WsConnection::dial(const std::string& urlText,
                                                         const WsDialOptions& options,
                                                         std::stop_token stop) {
    auto url = parseUrl(urlText);
    if (!url) {
        return fail("malformed ws or wss URL");
    }
    if (url->scheme != "ws" && url->scheme != "wss") {
        return fail("malformed ws or wss URL");
    }
    if (url->host.empty()) {
        return fail("malformed ws or wss URL: empty host");
    }
    Url proxy;
    if (options.proxyFromEnvironment) {
        std::string p = proxyForUrl(url->scheme, url->host, url->effectivePort());
        if (!p.empty()) {
            if (p.find("://") == std::string::npos) {
                p = "http://" + p;
            }
            auto parsed = parseUrl(p);
            if (!parsed || parsed->host.empty() || parsed->scheme != "http") {
                return fail("proxy: unsupported proxy setting");
            }
            proxy = *parsed;
        }
    }
    auto impl = std::make_shared<Impl>();
    if (url->scheme == "wss") {
        impl->ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ErrorCode ec;
        impl->ssl->set_default_verify_paths(ec);
        impl->tls = std::make_unique<TlsWs>(net::TcpStream(), *impl->ssl);
        impl->tls->read_message_max(options.readLimit);
        impl->tls->auto_fragment(false);  // a message goes out as one frame
    } else {
        impl->plain = std::make_unique<PlainWs>(net::TcpStream());
        impl->plain->read_message_max(options.readLimit);
        impl->plain->auto_fragment(false);
    }
    Url u = *url;
    std::string err = runOpening(impl, options.handshakeTimeout, stop,
                                 [impl, u, proxy] { return openClient(impl, u, proxy); });
    if (!err.empty()) {
        impl->abort();
        return fail(err);
    }
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<std::shared_ptr<WsConnection>> WsConnection::accept(net::TcpStream stream,
                                                           const UpgradeRequest& request,
                                                           const WsAcceptOptions& options) {
    auto impl = std::make_shared<Impl>();
    impl->plain = std::make_unique<PlainWs>(std::move(stream));
    if (auto st = acceptOn(impl, request, options, *impl->plain); !st) {
        return fail(st.error());
    }
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<std::shared_ptr<WsConnection>> WsConnection::accept(net::TlsStream stream,
                                                           const UpgradeRequest& request,
                                                           const WsAcceptOptions& options) {
    auto impl = std::make_shared<Impl>();
    impl->ssl = options.tlsContext;
    impl->tls = std::make_unique<TlsWs>(std::move(stream));
    if (auto st = acceptOn(impl, request, options, *impl->tls); !st) {
        return fail(st.error());
    }
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<WsMessage> WsConnection::readMessage(std::optional<SteadyTime> deadline) {
    auto s = impl_;
    std::lock_guard lock(s->readMu);
    if (s->closed) {
        return fail(kClosedText);
    }
    struct Outcome {
        ErrorCode ec;
        WsMessage message;
    };
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    s->readTimedOut = false;
    asio::post(s->io, [s, done, deadline] {
        if (s->closed) {
            done->set_value({asio::error::operation_aborted, {}});
            return;
        }
        if (deadline) {
            s->readTimer.expires_at(*deadline);
            s->readTimer.async_wait([s](ErrorCode ec) {
                if (!ec) {
                    s->readTimedOut = true;
                    s->abortNow();
                }
            });
        }
        s->withStream([&s, &done](auto& ws) {
            ws.async_read(s->readBuffer, [s, done, &ws](ErrorCode ec, size_t) {
                s->readTimer.cancel();
                Outcome out;
                out.ec = ec;
                if (!ec) {
                    out.message.data = beast::buffers_to_string(s->readBuffer.data());
                    out.message.binary = ws.got_binary();
                }
                s->readBuffer.clear();
                // An idle connection keeps no large buffer.
                if (s->readBuffer.capacity() > 65536) {
                    s->readBuffer.shrink_to_fit();
                }
                if (ec) {
                    s->abortNow();
                }
                done->set_value(std::move(out));
            });
        });
    });
    Outcome out = result.get();
    if (out.ec) {
        if (s->readTimedOut) {
            return fail("i/o timeout");
        }
        if (out.ec == websocket::error::closed) {
            return fail("websocket: close received");
        }
        return fail(out.ec.message());
    }
    return std::move(out.message);
}

Result<std::string> WsConnection::read(std::optional<SteadyTime> deadline) {
    auto m = readMessage(deadline);
    if (!m) {
        return fail(m.error());
    }
    return std::move(m->data);
}

namespace {

Status writeMessage(const std::shared_ptr<WsConnection::Impl>& s, std::string_view data,
                    bool binary, SteadyTime deadline) {
    std::unique_lock lock(s->writeMu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        return fail("i/o timeout");
    }
    if (s->closed) {
        return fail(kClosedText);
    }
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    auto message = std::make_shared<std::string>(data);
    s->writeTimedOut = false;
    asio::post(s->io, [s, done, message, deadline, binary] {
        if (s->closed) {
            done->set_value(asio::error::operation_aborted);
            return;
        }
        s->writeTimer.expires_at(deadline);
        s->writeTimer.async_wait([s](ErrorCode ec) {
            if (!ec) {
                s->writeTimedOut = true;
                s->abortNow();
            }
        });
        s->withStream([&](auto& ws) {
            ws.binary(binary);
            ws.async_write(asio::buffer(*message), [s, done, message](ErrorCode ec, size_t) {
                s->writeTimer.cancel();
                if (ec) {
                    s->abortNow();
                }
                done->set_value(ec);
            });
        });
    });
    ErrorCode ec = result.get();
    if (ec) {
        if (s->writeTimedOut) {
            return fail("i/o timeout");
        }
        return fail(ec.message());
    }
    return {};
}

}  // namespace

Status WsConnection::write(std::string_view text, SteadyTime deadline) {
    return writeMessage(impl_, text, false, deadline);
}

Status WsConnection::write(std::string_view text) {
    return writeMessage(impl_, text, false, std::chrono::steady_clock::now() + impl_->writeTimeout);
}

Status WsConnection::writeBinary(std::string_view data, SteadyTime deadline) {
    return writeMessage(impl_, data, true, deadline);
}

Status WsConnection::writeBinary(std::string_view data) {
    return writeMessage(impl_, data, true, std::chrono::steady_clock::now() + impl_->writeTimeout);
}

void WsConnection::setReadLimit(size_t limit) {
    auto s = impl_;
    std::lock_guard lock(s->readMu);
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    asio::post(s->io, [s, done, limit] {
        s->withStream([limit](auto& ws) { ws.read_message_max(limit); });
        done->set_value();
    });
    result.get();
}

void WsConnection::close() {
    impl_->abort();
}

bool WsConnection::isClosed() const {
    return impl_->closed;
}

const std::string& WsConnection::remoteAddress() const {
    return impl_->remote;
}

const std::string& WsConnection::requestTarget() const {
    return impl_->target;
}

const http::Headers& WsConnection::requestHeaders() const {
    return impl_->headers;
}

std::string proxyForUrl(const std::string& scheme, const std::string& host,
                        const std::string& port) {
    bool secure = scheme == "https" || scheme == "wss";
    std::string proxy = secure ? envSetting("HTTPS_PROXY", envSetting("https_proxy"))
                               : envSetting("HTTP_PROXY", envSetting("http_proxy"));
    std::string h = toLowerAscii(host);
    if (proxy.empty() || h.empty() || isLoopbackHost(h)) {
        return "";
    }
    std::string noProxy = envSetting("NO_PROXY", envSetting("no_proxy"));
    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t comma = noProxy.find(',', start);
        std::string entry = toLowerAscii(trimBlanks(std::string_view(noProxy).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return "";
        }
        std::string entryPort;
        if (size_t colon = entry.rfind(':');
            colon != std::string::npos && entry.find(':') == colon) {
            entryPort = entry.substr(colon + 1);
            entry = entry.substr(0, colon);
        }
        if (!entryPort.empty() && entryPort != port) {
            continue;
        }
        if (entry[0] == '.') {
            if (endsWith(h, entry)) {
                return "";
            }
        } else if (h == entry || endsWith(h, "." + entry)) {
            return "";
        }
    }
    return proxy;
}

}  // namespace quilla
