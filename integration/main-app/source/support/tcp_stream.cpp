/*
 * A TCP stream with blocking reads and writes under a deadline, built on non-blocking system calls
 * and poll(). It starts from an accepted descriptor or an empty Asio socket, and socket() turns
 * the first form into the second when Asio is needed. All state sits in a heap-allocated State,
 * which the shedder can also reach from outside to measure silence or cut the connection. Cutting
 * only shuts the connection down, which wakes a waiting read or write; the descriptor itself is
 * released by close(), which the destructor also calls.
 */
#include "support/tcp_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <mutex>
#include <thread>

namespace quilla::net {

namespace beast = boost::beast;

// One io_context for the process, run by one detached thread that the first call starts. Handlers
// share that thread, so one that blocks holds up the others.
asio::io_context& ioContext() {
    // Never destroyed: detached sessions may still hold handlers at exit.
    static asio::io_context* io = [] {
        auto* ctx = new asio::io_context(1);
        std::thread([ctx] {
            // Keeps run() from returning while there is nothing to do. It stands outside the loop
            // so that it outlives a handler's exception; run() can be entered again after one
            // without a restart.
            auto work = asio::make_work_guard(*ctx);
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (...) {
                    // A handler threw: the context goes on with the others.
                }
            }
        }).detach();
        return ctx;
    }();
    return *io;
}

// Lives behind a pointer so that its address survives a move of the TcpStream: the shedder is
// given that address. The descriptor has one owner at a time, either `fd` or `socket`.
struct TcpStream::State : Sheddable {
    mutable std::mutex mu;  // guards fd, socket and closed against shutdown()
    int fd = -1;            // the descriptor while not attached
    std::optional<tcp::socket> socket;
    bool closed = false;
    std::optional<SteadyTime> deadline;
    // When set, the first bytes read replace the deadline with one this far ahead, once.
    std::optional<std::chrono::milliseconds> afterFirstByte;
    std::string remote;
    std::atomic<bool> waiting{true};
    std::unique_ptr<Shedder::Ticket> ticket;  // while the shedder may cut it

    // Negative when there is no open descriptor. Takes no lock itself, since callers such as cut()
    // already hold mu, which is not recursive.
    int handle() const { return socket ? const_cast<tcp::socket&>(*socket).native_handle() : fd; }

    bool awaitingPeer() const override { return waiting.load(std::memory_order_relaxed); }

    std::optional<std::chrono::milliseconds> silentFor() const override {
        std::lock_guard lock(mu);
        int h = handle();
        if (closed || h < 0) {
            return std::nullopt;
        }
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(h, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
            return std::nullopt;
        }
        // The kernel's own count of milliseconds since data last arrived, so reads need no
        // bookkeeping. It counts arrival, not when the program read the data.
        return std::chrono::milliseconds(info.tcpi_last_data_recv);
    }

    // Shuts down without closing: the owner may be in poll() on this descriptor, and a closed
    // number could be given to another connection under it.
    void cut() override {
        std::lock_guard lock(mu);
        int h = handle();
        if (!closed && h >= 0) {
            ::shutdown(h, SHUT_RDWR);
        }
    }
};

namespace {

std::string peerText(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return "";
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "";
}

// Milliseconds to wait for poll(): -1 without a deadline, 0 when it passed.
int waitMs(const std::optional<SteadyTime>& deadline) {
    if (!deadline) {
        return -1;
    }
    // Rounds up, so 0.3 ms left waits 1 ms; rounded down it would be 0 and count as passed too
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 3600000 ? 3600000 : static_cast<int>(left.count());
}

ErrorCode errnoCode(int e) {
    // Writing to a connection the peer dropped can fail with either value, so callers have one
    // code to test for.
    if (e == EPIPE || e == ECONNRESET) {
        return asio::error::connection_reset;
    }
    return ErrorCode(e, boost::system::system_category());
}

// After a call that did nothing on a non-blocking socket: true when it is
// worth calling again (interrupted, or `events` became ready in time); false
// with `ec` set on a real failure or when the deadline passed.
bool waitUntilReady(int fd, short events, const std::optional<SteadyTime>& deadline,
                    ErrorCode& ec) {
    // Reads errno, so nothing that may change it can come between the failed call and this one.
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = errnoCode(errno);
        return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, waitMs(deadline));
    if (r == 0) {
        ec = beast::error::timeout;
        return false;
    }
    if (r < 0 && errno != EINTR) {
        ec = errnoCode(errno);
        return false;
    }
    // Also reached when poll() reports an error or hang-up; the repeated call then returns the
    // actual result. An interrupted poll() costs no extra time, since the deadline is an absolute
    // time.
    return true;
}

}  // namespace

TcpStream::TcpStream() : s_(std::make_unique<State>()) {
    s_->socket.emplace(ioContext());
}

TcpStream::TcpStream(UniqueFd fd) : s_(std::make_unique<State>()) {
    s_->fd = fd.release();
    s_->remote = peerText(s_->fd);
}

TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;

TcpStream::~TcpStream() {
    if (s_) {
        close();
    }
}

void TcpStream::expiresAt(SteadyTime deadline) {
    s_->deadline = deadline;
    s_->afterFirstByte.reset();
}

void TcpStream::expiresAfter(std::chrono::milliseconds limit) {
    expiresAt(SteadyClock::now() + limit);
}

void TcpStream::expiresNever() {
    s_->deadline.reset();
    s_->afterFirstByte.reset();
}

// With idle 60 s away and then = 10 s, a first byte after 59 s moves the deadline to 69 s; with no
// byte the read times out at 60 s.
void TcpStream::expiresIdleThen(SteadyTime idle, std::chrono::milliseconds then) {
    s_->deadline = idle;
    s_->afterFirstByte = then;
}

size_t TcpStream::readv(iovec* iov, int n, ErrorCode& ec) {
    ec = {};
    // A receive without buffers would return 0 and be taken for the end of the stream.
    if (n == 0) {
        return 0;
    }
    int fd = s_->handle();
    if (fd < 0) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    for (;;) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        // Tries before looking at the deadline, so data that has already arrived is returned even
        // when the deadline has passed. MSG_DONTWAIT keeps the call from blocking whatever mode
        // the descriptor is in.
        ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (got > 0) {
            if (s_->afterFirstByte) {
                s_->deadline = SteadyClock::now() + *s_->afterFirstByte;
                s_->afterFirstByte.reset();
            }
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (!waitUntilReady(fd, POLLIN, s_->deadline, ec)) {
            return 0;
        }
    }
}

size_t TcpStream::writev(iovec* iov, int n, ErrorCode& ec) {
    ec = {};
    if (n == 0) {
        return 0;
    }
    int fd = s_->handle();
    if (fd < 0) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    for (;;) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. The count returned may be less than asked for; the
        // caller sends the rest.
        ssize_t put = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put >= 0) {
            return static_cast<size_t>(put);
        }
        if (!waitUntilReady(fd, POLLOUT, s_->deadline, ec)) {
            return 0;
        }
    }
}

// Leaves the byte in the kernel's buffer for the next readv. Uses only its own deadline and does
// not set off the one from expiresIdleThen. End of stream, failure and timeout all give nullopt.
std::optional<uint8_t> TcpStream::peekFirstByte(SteadyTime deadline) {
    int fd = s_->handle();
    if (fd < 0) {
        return std::nullopt;
    }
    for (;;) {
        uint8_t b = 0;
        ssize_t got = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 1) {
            return b;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, waitMs(deadline));
        if (r == 0 || (r < 0 && errno != EINTR)) {
            return std::nullopt;
        }
    }
}

tcp::socket& TcpStream::socket() {
    std::lock_guard lock(s_->mu);
    if (!s_->socket) {
        s_->socket.emplace(ioContext());
        if (s_->fd >= 0 && !s_->closed) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            ::getsockname(s_->fd, reinterpret_cast<sockaddr*>(&a), &len);
            ErrorCode ec;
            // Asio needs the protocol to adopt a descriptor, hence the family read from the local
            // address.
            s_->socket->assign(a.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), s_->fd, ec);
            // A failed assign leaves the descriptor with us, so it is closed here. Either way fd
            // becomes -1, or close() would close the same number a second time.
            if (ec) {
                ::close(s_->fd);
            }
            s_->fd = -1;
        }
    }
    return *s_->socket;
}

// May be called from another thread: a read waiting in poll() wakes and finds the end of the
// stream. The stream still counts as open until close().
void TcpStream::shutdown() noexcept {
    std::lock_guard lock(s_->mu);
    int fd = s_->handle();
    if (!s_->closed && fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

// Ends only the sending side; the peer sees the end of the data while its own can still be read.
void TcpStream::shutdownSend() noexcept {
    std::lock_guard lock(s_->mu);
    int fd = s_->handle();
    if (!s_->closed && fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

void TcpStream::close() noexcept {
    // Out of the shedder's reach first (it cuts under its own lock, then this one).
    if (s_->ticket) {
        s_->ticket->leave();
    }
    std::lock_guard lock(s_->mu);
    // Set under the lock, so a later cut() or shutdown() leaves the descriptor alone. Closing
    // again finds nothing left to release, which the destructor relies on after teardown.
    s_->closed = true;
    if (s_->socket) {
        ErrorCode ec;
        s_->socket->close(ec);
    }
    if (s_->fd >= 0) {
        ::close(s_->fd);
        s_->fd = -1;
    }
}

bool TcpStream::isOpen() const noexcept {
    std::lock_guard lock(s_->mu);
    return !s_->closed && s_->handle() >= 0;
}

const std::string& TcpStream::remoteAddress() const noexcept {
    // Looked up on first use for a socket that Asio connected, then kept, because the system no
    // longer tells the peer once the connection is gone.
    if (s_->remote.empty() && s_->socket && s_->socket->is_open()) {
        s_->remote = peerText(s_->socket->native_handle());
    }
    return s_->remote;
}

void TcpStream::watchForShedding(std::shared_ptr<ShedGroup> group, Shedder& shedder) {
    if (!s_->ticket && isOpen()) {
        // Enrols at most once, and only while open. The shedder holds a plain pointer to the
        // State, which is why close() leaves the shedder before anything else.
        s_->ticket = shedder.enrol(std::move(group), s_.get());
    }
}

void TcpStream::awaitingPeer(bool waiting) noexcept {
    // Relaxed order is enough: the flag stands alone and no other data is published through it.
    s_->waiting.store(waiting, std::memory_order_relaxed);
}

// Beast's WebSocket code finds these overloads by argument-dependent lookup when it ends a
// connection. The role does not matter here, and success is reported whatever state the socket was
// in.
void teardown(boost::beast::role_type, TcpStream& stream, ErrorCode& ec) {
    ec = {};
    stream.shutdown();
    stream.close();
}

void teardown(boost::beast::role_type role, TlsStream& stream, ErrorCode& ec) {
    // No close_notify exchange: its wait for the peer could last forever.
    teardown(role, stream.next_layer(), ec);
}

}  // namespace quilla::net
