/*
 * Turns a literal address and port into a listening socket, then runs a blocking accept loop that
 * passes connections to a callback. open() builds the Listener, openFirst() repeats it over a list
 * of ports, and run() loops until stop() is called or accept fails with an error it does not
 * retry. The two share stopping_, which stop() sets before it shuts the socket down, so the woken
 * loop finds it set.
 */
#include "support/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/log.hpp"

namespace quilla::net {

namespace {

std::string hostPort(const std::string& host, uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Listener::Listener(UniqueFd fd, std::string host, uint16_t port)
    : fd_(std::move(fd)), host_(std::move(host)), port_(port) {}

Listener::~Listener() {
    // stop() does not wait for run(), which still uses the members after waking, so run() must
    // have returned before destruction.
    stop();
}

std::string Listener::address() const {
    return hostPort(host_, port_);
}

Result<std::unique_ptr<Listener>> Listener::open(const std::string& host, uint16_t port) {
    std::string where = "listen tcp " + hostPort(host, port) + ": ";
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool v6 = false;
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
               ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        v6 = true;
    } else {
        // inet_pton resolves no names, so "localhost" ends up here.
        return fail(where + "not a literal address");
    }
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail(where + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this, a socket on "::" could also claim the port for IPv4, depending on the system's
    // setting.
    if (v6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return fail(where + std::strerror(errno));
    }
    // For port 0 the kernel picks the port, so the real one is read back.
    socklen_t got = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &got);
    uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return std::unique_ptr<Listener>(new Listener(std::move(fd), host, bound));
}

Result<std::unique_ptr<Listener>> Listener::openFirst(const std::string& host,
                                                      const std::vector<uint16_t>& ports) {
    // This error is returned when `ports` is empty; otherwise the first attempt replaces it.
    Result<std::unique_ptr<Listener>> last = fail("listen tcp " + host + ": no port to try");
    for (uint16_t port : ports) {
        last = open(host, port);
        if (last) {
            break;
        }
    }
    return last;
}

Status Listener::run(const std::function<void(UniqueFd)>& onAccept) {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Tested before the result, because accept on a shut-down socket fails and would otherwise
        // be reported as an error. A connection that still got through is closed, not handed over.
        if (stopping_) {
            if (c >= 0) {
                ::close(c);
            }
            return {};
        }
        if (c >= 0) {
            pause = std::chrono::milliseconds(5);
            // Replies go out at once, not after the peer's delayed ACK of their first piece.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            onAccept(UniqueFd(c));
            continue;
        }
        int e = errno;
        switch (e) {
            // These concern a single connection or an interrupted call, not the listening socket.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory: the connection waits in the
                // backlog until some close (or one is shed to make room).
                if ((e == EMFILE || e == ENFILE) && relieve_ && relieve_()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                // The pause is at its starting value only before the first wait since a successful
                // accept, so a long shortage is logged once.
                if (pause == std::chrono::milliseconds(5)) {
                    logf("[NET] accept on %s: %s; retrying", address().c_str(), std::strerror(e));
                }
                std::this_thread::sleep_for(pause);
                // Waits grow 5, 10, 20 and so on to 640, then stay at 1000 ms; a stop() during one
                // is noticed after it ends.
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
                continue;
            default:
                return fail("accept tcp " + address() + ": " + std::strerror(e));
        }
    }
}

void Listener::stop() {
    // The exchange lets only the first caller shut the socket down.
    if (!stopping_.exchange(true) && fd_) {
        // Wakes a thread blocked in accept; the descriptor closes with the Listener.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
}

}  // namespace quilla::net
