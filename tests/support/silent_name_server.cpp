#include "silent_name_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quilla::test {

namespace {

UniqueFd bound53(int type) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return UniqueFd();
    }
    if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

SilentNameServer::SilentNameServer() {
    udp_ = bound53(SOCK_DGRAM);
    tcp_ = bound53(SOCK_STREAM);
    if (!udp_ || !tcp_) {
        ADD_FAILURE() << "port 53 on 127.0.0.1: " << std::strerror(errno)
                      << " (the test needs network namespaces of its own)";
        return;
    }
    // glibc's longest per-try timeout and most tries: a lookup of one name
    // waits for minutes.
    std::string conf = dir_.file("resolv.conf");
    writeFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "mount over /etc/resolv.conf: " << std::strerror(errno)
                      << " (the test needs a mount namespace of its own)";
        return;
    }
    mounted_ = true;
}

SilentNameServer::~SilentNameServer() {
    if (mounted_) {
        ::umount2("/etc/resolv.conf", MNT_DETACH);
    }
}

int SilentNameServer::queries() {
    char buf[2048];
    while (udp_ && ::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        ++queries_;
    }
    return queries_;
}

}  // namespace quilla::test
