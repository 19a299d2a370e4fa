/*
 * Listens on a loopback port and relays each accepted connection, on a thread of its own, to the
 * loopback port named in the client's request head. The accept loop hands each client to a tunnel,
 * which records the head, connects and then copies bytes both ways until one side ends.
 * Descriptors, threads and heads are shared under one mutex. Destruction stops the accept loop
 * first, so no new tunnel can start, then wakes the tunnels, joins them and closes their sockets.
 */
#include "fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quilla::test {

FakeConnectProxy::FakeConnectProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        throw std::runtime_error("fake proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeConnectProxy::~FakeConnectProxy() {
    stopping_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mu_);
        // Shutdown wakes a tunnel blocked in read but keeps the descriptor number taken. Closing
        // has to wait until the threads are joined, or a tunnel could use a reused number.
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined without mu_, because a tunnel may still need the lock to finish.
    for (auto& t : threads_) {
        t.join();
    }
    for (int fd : fds_) {
        ::close(fd);
    }
}

std::vector<std::string> FakeConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeConnectProxy::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ when nobody connects.
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { tunnel(fd); });
    }
}

void FakeConnectProxy::tunnel(int client) {
    std::string head;
    char c;
    // Reads byte by byte so that nothing after the blank line is consumed; those bytes belong to
    // the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) {
        head += c;
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
    }
    // "CONNECT host:port HTTP/1.1"
    size_t sp = head.find(' ');
    size_t sp2 = head.find(' ', sp + 1);
    // For "CONNECT hub.test:8443 HTTP/1.1" the authority is "hub.test:8443" and the port 8443.
    std::string authority = head.substr(sp + 1, sp2 - sp - 1);
    int port = std::stoi(authority.substr(authority.rfind(':') + 1));
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (head.rfind("CONNECT ", 0) != 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const char* refused = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        (void)!::write(client, refused, strlen(refused));
        ::close(upstream);
        return;
    }
    {
        std::lock_guard lock(mu_);
        fds_.push_back(upstream);
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok, strlen(ok));
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    while (!stopping_) {
        if (::poll(p, 2, 50) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up or an error sets revents as well, and the read below then ends the tunnel.
            if (p[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::shutdown(p[1 - i].fd, SHUT_RDWR);
                return;
            }
            // A write may take only part of the buffer, so the rest is sent in further rounds.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    return;
                }
                off += w;
            }
        }
    }
}

}  // namespace quilla::test
