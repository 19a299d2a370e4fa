#include "support/websocket.hpp"

#include <utility>  // before Asio's awaitable, which uses std::exchange

#include <openssl/crypto.h>

#include <array>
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
#include "support/memory_budget.hpp"
#include "support/name_lookup.hpp"
#include "support/secret.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"
#include "support/ws_frames.hpp"

namespace quilla {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;
using PlainWs = websocket::stream<net::WatchedStream<net::TcpStream>>;
using TlsWs = websocket::stream<net::WatchedStream<net::TlsStream>>;
constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kOverBudgetText = "message refused: the memory budget is taken";
// Messages up to this size take nothing of the memory budget while they are
// read: a connection waiting for its next message holds none of it.
constexpr size_t kUnbudgetedMessage = 64u << 10;
// How long the peer of a refused message may go on sending (what it sends is
// dropped) before the connection is cut: long enough for a client to finish
// sending a message of the largest size and then read the refusal.
constexpr auto kRefusalCloseTime = std::chrono::seconds(10);

// Where a message is read: straight into the string that is handed over (no
// copy at the end), growing to what the frame announces without zero-filling,
// and covered by the connection's lease of the memory budget beyond
// kUnbudgetedMessage. A size the lease cannot cover fails the read with
// Beast's buffer_overflow before any of it is read.
class MessageBuffer {
  public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    void start(MemoryBudget::Lease& lease) {
        text_ = std::string();
        size_ = 0;
        lease_ = &lease;
        overBudget_ = false;
    }
    // The message read, its lease covering exactly its size.
    std::string finish() {
        text_.resize(size_);
        if (lease_->bytes() > size_) {
            lease_->cover(size_);
        }
        size_ = 0;
        return std::move(text_);
    }
    // What was read of a message that failed may carry a secret: zeroed.
    void drop() {
        OPENSSL_cleanse(text_.data(), text_.size());
        text_ = std::string();
        size_ = 0;
    }
    bool overBudget() const { return overBudget_; }

    size_t size() const { return size_; }
    size_t max_size() const { return text_.max_size(); }
    size_t capacity() const { return text_.capacity(); }
    const_buffers_type data() const { return {text_.data(), size_}; }
    mutable_buffers_type prepare(size_t n) {
        if (n > text_.max_size() - size_) {
            throw std::length_error("websocket message too large");
        }
        if (size_ + n > kUnbudgetedMessage && size_ + n > lease_->bytes() &&
            !lease_->cover(size_ + n)) {
            overBudget_ = true;
            throw std::length_error(kOverBudgetText);
        }
        text_.resize_and_overwrite(size_ + n, [](char*, size_t k) { return k; });
        return {text_.data() + size_, n};
    }
    void commit(size_t n) { size_ += std::min(n, text_.size() - size_); }
    void consume(size_t n) {
        n = std::min(n, size_);
        text_.erase(0, n);
        size_ -= n;
    }

  private:
    std::string text_;
    size_t size_ = 0;
    MemoryBudget::Lease* lease_ = nullptr;
    bool overBudget_ = false;
};
}  // namespace

// Everything below runs on the shared I/O context's single thread, except
// where a function says otherwise; callers wait for it through futures.
struct WsConnection::Impl : std::enable_shared_from_this<Impl>, net::FrameWatch {
    asio::io_context& io = net::ioContext();
    std::shared_ptr<asio::ssl::context> ssl;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    asio::steady_timer openTimer{io};
    asio::steady_timer readTimer{io};
    asio::steady_timer writeTimer{io};
    MessageBuffer readBuffer;
    // The message being read, and the last one read until the next read
    // begins (its reader has answered it by then).
    MemoryBudget::Lease reading = MemoryBudget::process().lease();
    MemoryBudget::Lease held = MemoryBudget::process().lease();
    // The frames of the message being read, and the time it may take.
    net::FrameCheck frames{http::kWsMaxFrames};
    std::chrono::milliseconds messageTimeout{http::kWsMessageTimeout};
    asio::steady_timer messageTimer{io};
    uint64_t timedMessage = 0;
    std::atomic<bool> messageTimedOut{false};
    std::mutex readMu;
    std::timed_mutex writeMu;
    std::atomic<bool> closed{false};
    std::atomic<bool> openTimedOut{false};
    std::atomic<bool> openCancelled{false};
    std::atomic<bool> readTimedOut{false};
    std::atomic<bool> writeTimedOut{false};
    std::atomic<bool> refusing{false};  // a refused message's close frame is on its way
    std::chrono::milliseconds writeTimeout{5000};
    std::string remote;
    std::string target;
    http::Headers headers;

    net::TcpStream& lowest() {
        return tls ? tls->next_layer().next_layer().next_layer() : plain->next_layer().next_layer();
    }

    // Starts watching the frames the peer sends (before the first read; a
    // client's start with the handshake reply, which is passed over).
    void watchFrames(size_t maxFrames, std::chrono::milliseconds limit, bool client) {
        frames = net::FrameCheck(maxFrames, client);
        messageTimeout = limit;
        if (tls) {
            tls->next_layer().watch(this);
        } else {
            plain->next_layer().watch(this);
        }
    }

    // On the I/O thread, for each read from the peer: the frame rules, and
    // the timer of a message that has begun.
    ErrorCode received(std::span<uint8_t> bytes) override {
        if (ErrorCode bad = frames.received(bytes)) {
            return bad;
        }
        if (!frames.inMessage()) {
            messageTimer.cancel();
        } else if (frames.messagesStarted() != timedMessage) {
            timedMessage = frames.messagesStarted();
            messageTimer.expires_after(messageTimeout);
            messageTimer.async_wait([weak = weak_from_this()](ErrorCode ec) {
                if (auto self = weak.lock(); self && !ec) {
                    self->messageTimedOut = true;
                    self->abortNow();
                }
            });
        }
        return {};
    }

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
        messageTimer.cancel();
        lowest().shutdown();
        lowest().close();
    }
    // On the I/O thread: ends a connection whose message would pass the
    // memory budget with close code 1009 ("message too big"), as Beast ends
    // one over the read limit. Beast counts the failed read as a failed
    // stream, so the close frame is written here; what the peer still sends
    // is read and dropped until it closes, at most kRefusalCloseTime.
    template <typename Ws>
    void refuseMessage(Ws& ws) {
        closed = true;
        std::unique_lock writing(writeMu, std::try_to_lock);
        if (!writing.owns_lock()) {
            abortNow();  // a reply is being written: no frame can go in between
            return;
        }
        writing.unlock();
        refusing = true;
        auto self = shared_from_this();
        openTimer.expires_after(kRefusalCloseTime);
        openTimer.async_wait([self](ErrorCode) { self->abortNow(); });
        static constexpr unsigned char kTooBig[] = {0x88, 0x02, 0x03, 0xF1};  // close, 1009
        asio::async_write(ws.next_layer(), asio::buffer(kTooBig), [self](ErrorCode ec, size_t) {
            if (ec) {
                self->abortNow();
                return;
            }
            self->lowest().shutdownSend();
            self->drain(std::make_shared<std::array<char, 16384>>());
        });
    }
    void drain(std::shared_ptr<std::array<char, 16384>> scratch) {
        lowest().socket().async_read_some(
            asio::buffer(*scratch), [self = shared_from_this(), scratch](ErrorCode ec, size_t) {
                if (ec) {
                    self->openTimer.cancel();
                    self->abortNow();
                } else {
                    self->drain(scratch);
                }
            });
    }
    // Any thread: the peer is cut off at once, the rest follows on the I/O thread.
    // A refusal in progress ends the connection itself, once the peer has
    // read it or at its time limit.
    void abort() {
        closed = true;
        if (refusing) {
            return;
        }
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

// `endpoints` are those of the proxy when there is one.
asio::awaitable<void> openClient(std::shared_ptr<WsConnection::Impl> s, Url url, Url proxy,
                                 std::vector<asio::ip::tcp::endpoint> endpoints) {
    bool viaProxy = !proxy.host.empty();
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
        auto& tlsStream = s->tls->next_layer().next_layer();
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
    impl->watchFrames(options.maxFrames, options.messageTimeout, false);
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
    // The name is looked up under the opening's own limit; a lookup that
    // never answers is left behind at it.
    const auto start = std::chrono::steady_clock::now();
    bool viaProxy = !proxy.host.empty();
    auto endpoints = net::lookup(viaProxy ? proxy.host : url->host,
                                 viaProxy ? proxy.effectivePort() : url->effectivePort(),
                                 start + options.handshakeTimeout, stop);
    if (!endpoints) {
        auto code = endpoints.error().code(net::kLookupDomain);
        if (code == net::kLookupTimedOut) {
            return fail("i/o timeout");
        }
        if (code == net::kLookupCancelled) {
            return fail("operation cancelled");
        }
        return fail(endpoints.error());
    }
    auto impl = std::make_shared<Impl>();
    if (url->scheme == "wss") {
        try {
            impl->ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        } catch (const boost::system::system_error& e) {
            // libssl could not be opened (it says why in the log).
            return fail("tls: " + e.code().message());
        }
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
    impl->watchFrames(options.maxFrames, options.messageTimeout, true);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + options.handshakeTimeout - std::chrono::steady_clock::now());
    Url u = *url;
    std::string err = runOpening(impl, std::max(left, std::chrono::milliseconds(0)), stop,
                                 [impl, u, proxy, found = std::move(*endpoints)] {
                                     return openClient(impl, u, proxy, found);
                                 });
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
    s->held.reset();
    s->lowest().awaitingPeer(true);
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
        s->readBuffer.start(s->reading);
        s->withStream([&s, &done](auto& ws) {
            ws.async_read(s->readBuffer, [s, done, &ws](ErrorCode ec, size_t) {
                s->readTimer.cancel();
                Outcome out;
                out.ec = ec;
                if (!ec) {
                    out.message.data = s->readBuffer.finish();
                    out.message.binary = ws.got_binary();
                    s->held = std::move(s->reading);
                    s->lowest().awaitingPeer(false);
                } else {
                    s->readBuffer.drop();
                    s->reading.reset();
                    if (s->readBuffer.overBudget() && !s->closed) {
                        // The listener's "too large" answer, as for a message
                        // over its size limit: close code 1009.
                        s->refuseMessage(ws);
                    } else {
                        s->abortNow();
                    }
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
        if (s->readBuffer.overBudget()) {
            return fail(kOverBudgetText);
        }
        if (s->messageTimedOut) {
            return fail(net::makeErrorCode(net::FrameError::messageTooSlow).message());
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
    // The copy that waits for the I/O thread is zeroed when it goes (a
    // message may carry a secret).
    auto message = std::shared_ptr<std::string>(new std::string(data), [](std::string* m) {
        wipeString(*m);
        delete m;
    });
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
