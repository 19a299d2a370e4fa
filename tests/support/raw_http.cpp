#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/timing.hpp"

namespace quilla::test {

namespace {
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

UniqueFd connectLoopback(uint16_t port, bool v6) {
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        return UniqueFd();
    }
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string readUntil(int fd, std::string_view until, std::chrono::milliseconds limit) {
    auto end = testDeadline(limit);
    std::string out;
    char buf[65536];
    for (;;) {
        if (!until.empty() && out.find(until) != std::string::npos) {
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(end)) <= 0) {
            return out;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto end = testDeadline(limit);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(end));
        if (r <= 0) {
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
    }
}

bool endedInOrderWithin(int fd, std::chrono::milliseconds limit) {
    auto end = testDeadline(limit);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(end)) <= 0) {
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return n == 0;
        }
    }
}

int statusOf(std::string_view reply) {
    // "HTTP/1.1 200 OK"
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) {
        return 0;
    }
    int code = 0;
    std::from_chars(reply.data() + 9, reply.data() + 12, code);
    return code;
}

size_t acceptQueueLength(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        // "sl local remote st tx_queue:rx_queue ...": a listener's rx_queue is its accept queue.
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address == local && state == "0A") {
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return 0;
}

}  // namespace quilla::test
