// One TCP connection as the server kit and the WebSocket layer use it.
//
// A TcpStream serves two ways of working, one after the other:
//  - blocking reads and writes on the calling thread, each bounded by the
//    stream's deadline (the HTTP sessions: one thread per connection, no
//    event loop, one descriptor per connection);
//  - asynchronous reads and writes on the process's shared I/O context (the
//    WebSocket sessions), once socket() has attached the descriptor to it.
// It is a Boost.Asio SyncStream and AsyncStream, so Beast's HTTP reader,
// asio::ssl::stream and Beast's websocket::stream run on top of it.
//
// shutdown() may be called from any thread: it ends a blocking or pending
// operation at once (the peer sees the connection close). Everything else
// belongs to the thread that owns the stream.
#pragma once

#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/fd.hpp"
#include "support/shedding.hpp"

namespace quilla::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The shared I/O context: one thread, started on first use, runs every
// asynchronous socket operation of the process. Never block in its handlers.
asio::io_context& ioContext();

class TcpStream {
  public:
    using executor_type = asio::io_context::executor_type;
    using lowest_layer_type = TcpStream;

    // An unconnected stream (a client connects through socket()).
    TcpStream();
    // Takes over an accepted or connected socket.
    explicit TcpStream(UniqueFd fd);
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    executor_type get_executor() noexcept { return ioContext().get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return *this; }
    const lowest_layer_type& lowest_layer() const noexcept { return *this; }

    // Deadlines of the blocking operations. Past the deadline an operation
    // fails with beast::error::timeout; the connection stays as it is.
    void expiresAt(SteadyTime deadline);
    void expiresAfter(std::chrono::milliseconds limit);
    void expiresNever();
    // Waiting for a request: until a first byte arrives the deadline is
    // `idle`; from the moment one arrives it is that moment plus `then`.
    void expiresIdleThen(SteadyTime idle, std::chrono::milliseconds then);

    // Blocking reads and writes (Asio's SyncReadStream and SyncWriteStream).
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, ErrorCode& ec) {
        iovec iov[kMaxIov];
        int n = toIovec(buffers, iov);
        return readv(iov, n, ec);
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        ErrorCode ec;
        size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, ErrorCode& ec) {
        iovec iov[kMaxIov];
        int n = toIovec(buffers, iov);
        return writev(iov, n, ec);
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        ErrorCode ec;
        size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    // Asynchronous reads and writes on the shared I/O context.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return socket().async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket().async_write_some(buffers, std::forward<Token>(token));
    }

    // Waits until the peer has sent at least one byte, at most until
    // `deadline`, and returns it without consuming it; nullopt when the
    // deadline passes, the peer closes or the connection fails.
    std::optional<uint8_t> peekFirstByte(SteadyTime deadline);

    // The socket on the shared I/O context; the first call attaches the
    // descriptor to it. From then on use the asynchronous operations only.
    tcp::socket& socket();

    // Ends every operation in progress and what the peer can send or read;
    // safe from any thread while the stream exists.
    void shutdown() noexcept;
    // Ends the sending side only (the peer reads to the end of what was sent).
    void shutdownSend() noexcept;
    // Closes the descriptor (the owning thread only).
    void close() noexcept;
    bool isOpen() const noexcept;

    // "127.0.0.1:5000" or "[::1]:5000" of the peer, or "" when unknown.
    const std::string& remoteAddress() const noexcept;

    // Server side: the connection may be shed by `shedder` as a member of
    // `group` (see support/shedding.hpp) from now until it closes.
    void watchForShedding(std::shared_ptr<ShedGroup> group, Shedder& shedder = Shedder::process());
    // Whether the connection waits for its peer now (a request, a message),
    // as opposed to its own side working on a request; only a waiting
    // connection may be shed. A new stream waits.
    void awaitingPeer(bool waiting) noexcept;

  private:
    static constexpr int kMaxIov = 16;
    template <class BufferSequence>
    static int toIovec(const BufferSequence& buffers, iovec* iov) {
        int n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
            asio::const_buffer b(*it);
            if (b.size() == 0) {
                continue;
            }
            iov[n].iov_base = const_cast<void*>(b.data());
            iov[n].iov_len = b.size();
            ++n;
        }
        return n;
    }
    size_t readv(iovec* iov, int n, ErrorCode& ec);
    size_t writev(iovec* iov, int n, ErrorCode& ec);

    struct State;
    std::unique_ptr<State> s_;
};

using TlsStream = asio::ssl::stream<TcpStream>;

// WebSocket teardown over a TcpStream or a TLS stream on one: the sending
// side is shut and the socket closed at once, without waiting for the peer
// (a peer that never closes must not hold a connection).
void teardown(boost::beast::role_type role, TcpStream& stream, ErrorCode& ec);
void teardown(boost::beast::role_type role, TlsStream& stream, ErrorCode& ec);

// Closing the socket, as Beast's timeouts do it.
inline void beast_close_socket(TcpStream& stream) {
    stream.close();
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TcpStream& stream, Handler&& handler) {
    ErrorCode ec;
    teardown(role, stream, ec);
    asio::post(stream.get_executor(),
               [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    ErrorCode ec;
    teardown(role, stream, ec);
    asio::post(stream.get_executor(),
               [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace quilla::net
