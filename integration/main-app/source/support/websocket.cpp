#include "support/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio's awaitable, which uses std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "support/codec.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;
constexpr const char* kClosedText = "use of closed network connection";
}  // namespace

struct WsConnection::Impl {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::unique_ptr<asio::ssl::context> ssl;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    tcp::resolver resolver{ioc};
    asio::steady_timer openTimer{ioc};
    asio::steady_timer readTimer{ioc};
    asio::steady_timer writeTimer{ioc};
    beast::flat_buffer readBuffer;
    std::mutex readMu;
    std::timed_mutex writeMu;
    std::atomic<bool> closed{false};
    std::atomic<bool> openTimedOut{false};
    std::atomic<bool> openCancelled{false};
    std::atomic<bool> readTimedOut{false};
    std::atomic<bool> writeTimedOut{false};
    std::thread thread;  // last: runs the context until the destructor stops it

    Impl() {
        thread = std::thread([this] { ioc.run(); });
    }
    ~Impl() {
        work.reset();
        ioc.stop();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    tcp::socket& socket() { return tls ? tls->next_layer().next_layer() : plain->next_layer(); }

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
        ErrorCode ec;
        resolver.cancel();
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }
    void abort() {
        closed = true;
        asio::post(ioc, [this] { abortNow(); });
    }
};

namespace {

std::string envFirst(const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (v != nullptr && *v != '\0') {
        return v;
    }
    v = std::getenv(lower);
    return v != nullptr ? v : "";
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || endsWith(host, ".localhost")) {
        return true;
    }
    ErrorCode ec;
    auto addr = asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            auto h = hexDecode(s.substr(i + 1, 2));
            if (h && h->size() == 1) {
                out += static_cast<char>((*h)[0]);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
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

asio::awaitable<void> openClient(WsConnection::Impl& s, Url url, Url proxy) {
    bool viaProxy = !proxy.host.empty();
    std::string host = viaProxy ? proxy.host : url.host;
    std::string port = viaProxy ? proxy.effectivePort() : url.effectivePort();
    auto endpoints = co_await s.resolver.async_resolve(host, port, asio::use_awaitable);
    co_await asio::async_connect(s.socket(), endpoints, asio::use_awaitable);
    if (viaProxy) {
        std::string authority = url.host.find(':') != std::string::npos
                                    ? "[" + url.host + "]:" + url.effectivePort()
                                    : url.host + ":" + url.effectivePort();
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        if (!proxy.userinfo.empty()) {
            req.set(http::field::proxy_authorization,
                    "Basic " + base64Encode(percentDecode(proxy.userinfo)));
        }
        co_await http::async_write(s.socket(), req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        co_await http::async_read_header(s.socket(), buffer, parser, asio::use_awaitable);
        if (parser.get().result_int() != 200) {
            throw std::runtime_error("proxy refused the tunnel: " +
                                     std::to_string(parser.get().result_int()));
        }
    }
    if (s.tls) {
        auto& tlsStream = s.tls->next_layer();
        if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str())) {
            throw std::runtime_error("tls: cannot set server name");
        }
        tlsStream.set_verify_mode(asio::ssl::verify_peer);
        tlsStream.set_verify_callback(asio::ssl::host_name_verification(url.host));
        co_await tlsStream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await s.tls->async_handshake(url.hostPort(), url.target(), asio::use_awaitable);
    } else {
        co_await s.plain->async_handshake(url.hostPort(), url.target(), asio::use_awaitable);
    }
}

asio::awaitable<void> openServer(WsConnection::Impl& s, std::string* target) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(s.plain->next_layer(), buffer, req, asio::use_awaitable);
    if (target != nullptr) {
        *target = std::string(req.target());
    }
    co_await s.plain->async_accept(req, asio::use_awaitable);
}

// Runs an opening coroutine on the connection's thread under a time limit.
template <typename Make>
std::string runOpening(WsConnection::Impl& s, std::chrono::milliseconds limit, std::stop_token stop,
                       Make make) {
    std::promise<std::string> done;
    auto result = done.get_future();
    asio::post(s.ioc, [&s, &done, limit, make] {
        s.openTimer.expires_after(limit);
        s.openTimer.async_wait([&s](ErrorCode ec) {
            if (!ec) {
                s.openTimedOut = true;
                s.abortNow();
            }
        });
        asio::co_spawn(s.ioc, make(), [&s, &done](std::exception_ptr e) {
            s.openTimer.cancel();
            done.set_value(exceptionText(e));
        });
    });
    std::string err;
    {
        std::stop_callback onStop(stop, [&s] {
            s.openCancelled = true;
            s.abort();
        });
        err = result.get();
    }
    if (s.openTimedOut) {
        return "i/o timeout";
    }
    if (s.openCancelled) {
        return "operation cancelled";
    }
    if (err.empty() && s.closed) {
        return "operation cancelled";
    }
    return err;
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
    auto impl = std::make_unique<Impl>();
    if (url->scheme == "wss") {
        impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        ErrorCode ec;
        impl->ssl->set_default_verify_paths(ec);
        impl->tls = std::make_unique<TlsWs>(impl->ioc, *impl->ssl);
        impl->tls->read_message_max(options.readLimit);
    } else {
        impl->plain = std::make_unique<PlainWs>(impl->ioc);
        impl->plain->read_message_max(options.readLimit);
    }
    Impl& s = *impl;
    Url u = *url;
    std::string err = runOpening(s, options.handshakeTimeout, stop,
                                 [&s, u, proxy] { return openClient(s, u, proxy); });
    if (!err.empty()) {
        return fail(err);
    }
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<std::shared_ptr<WsConnection>> WsConnection::accept(int fd, size_t readLimit,
                                                           std::chrono::milliseconds timeout,
                                                           std::string* target) {
    auto impl = std::make_unique<Impl>();
    impl->plain = std::make_unique<PlainWs>(impl->ioc);
    impl->plain->read_message_max(readLimit);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return fail("accept: not a socket");
    }
    ErrorCode ec;
    impl->plain->next_layer().assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("accept: " + ec.message());
    }
    Impl& s = *impl;
    std::string err = runOpening(s, timeout, {}, [&s, target] { return openServer(s, target); });
    if (!err.empty()) {
        return fail(err);
    }
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<std::string> WsConnection::read(std::optional<SteadyTime> deadline) {
    Impl& s = *impl_;
    std::lock_guard lock(s.readMu);
    if (s.closed) {
        return fail(kClosedText);
    }
    std::promise<std::pair<ErrorCode, std::string>> done;
    auto result = done.get_future();
    s.readTimedOut = false;
    asio::post(s.ioc, [&s, &done, deadline] {
        if (deadline) {
            s.readTimer.expires_at(*deadline);
            s.readTimer.async_wait([&s](ErrorCode ec) {
                if (!ec) {
                    s.readTimedOut = true;
                    s.abortNow();
                }
            });
        }
        s.withStream([&s, &done](auto& ws) {
            ws.async_read(s.readBuffer, [&s, &done](ErrorCode ec, size_t) {
                s.readTimer.cancel();
                std::string message = beast::buffers_to_string(s.readBuffer.data());
                s.readBuffer.consume(s.readBuffer.size());
                if (ec) {
                    s.abortNow();
                }
                done.set_value({ec, std::move(message)});
            });
        });
    });
    auto [ec, message] = result.get();
    if (ec) {
        if (s.readTimedOut) {
            return fail("i/o timeout");
        }
        return fail(ec.message());
    }
    return std::move(message);
}

Status WsConnection::write(std::string_view text, SteadyTime deadline) {
    Impl& s = *impl_;
    std::unique_lock lock(s.writeMu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        return fail("i/o timeout");
    }
    if (s.closed) {
        return fail(kClosedText);
    }
    std::promise<ErrorCode> done;
    auto result = done.get_future();
    std::string message(text);
    s.writeTimedOut = false;
    asio::post(s.ioc, [&s, &done, &message, deadline] {
        s.writeTimer.expires_at(deadline);
        s.writeTimer.async_wait([&s](ErrorCode ec) {
            if (!ec) {
                s.writeTimedOut = true;
                s.abortNow();
            }
        });
        s.withStream([&s, &done, &message](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(message), [&s, &done](ErrorCode ec, size_t) {
                s.writeTimer.cancel();
                if (ec) {
                    s.abortNow();
                }
                done.set_value(ec);
            });
        });
    });
    ErrorCode ec = result.get();
    if (ec) {
        if (s.writeTimedOut) {
            return fail("i/o timeout");
        }
        return fail(ec.message());
    }
    return {};
}

void WsConnection::close() {
    impl_->abort();
}

bool WsConnection::isClosed() const {
    return impl_->closed;
}

std::string proxyForUrl(const std::string& scheme, const std::string& host,
                        const std::string& port) {
    bool secure = scheme == "https" || scheme == "wss";
    std::string proxy =
        secure ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
    std::string h = toLowerAscii(host);
    if (proxy.empty() || h.empty() || isLoopbackHost(h)) {
        return "";
    }
    std::string noProxy = envFirst("NO_PROXY", "no_proxy");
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
