#include "support/pipes.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/strings.hpp"

namespace quilla {

int pollMillisUntil(std::optional<SteadyTime> deadline) {
    if (!deadline) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
        return 0;
    }
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left) + 1;
}

void ignoreSigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

Result<std::string> readAllLimited(int fd, size_t limit, std::optional<SteadyTime> deadline) {
    std::string out;
    char buf[65536];
    // What passed through the buffer may be a secret (a PIN window's answer):
    // it does not stay behind on the stack.
    struct Wipe {
        char* buf;
        size_t used = 0;
        ~Wipe() { OPENSSL_cleanse(buf, used); }
    } wipe{buf};
    for (;;) {
        if (deadline) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            int t = pollMillisUntil(deadline);
            int r = ::poll(&p, 1, t);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0) {
                return fail("deadline exceeded");
            }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(errnoError("read", errno));
        }
        if (n == 0) {
            return out;
        }
        wipe.used = std::max(wipe.used, static_cast<size_t>(n));
        if (out.size() + static_cast<size_t>(n) > limit) {
            return fail(strformat("output larger than %zu bytes", limit));
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace quilla
