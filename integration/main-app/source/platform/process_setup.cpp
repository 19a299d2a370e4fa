#include "platform/process_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

namespace quilla {

size_t closeInheritedDescriptors() {
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            int fd = -1;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec == std::errc() && end == name.data() + name.size() && fd > 2 && fd != own) {
                open.push_back(fd);
            }
        }
        ::closedir(d);
    } else {
        // No /proc: look at every possible descriptor number.
        rlimit lim{};
        int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
                          lim.rlim_cur < 65536
                      ? static_cast<int>(lim.rlim_cur)
                      : 65536;
        for (int fd = 3; fd < top; ++fd) {
            open.push_back(fd);
        }
    }
    size_t closed = 0;
    for (int fd : open) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ::close(fd);
            ++closed;
        }
    }
    return closed;
}

Result<uint64_t> raiseOpenFilesLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return fail(errnoError("getrlimit", errno));
    }
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            return fail(errnoError("setrlimit", errno));
        }
        lim = raised;
    }
    return static_cast<uint64_t>(lim.rlim_cur);
}

void endWithParent() {
    // Read the parent first: one that ends between the two calls is seen by
    // the second read, one that ends later by the kernel. (One that ended
    // before this program ran closed the request pipe, which ends it too.)
    pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(2);
    }
}

}  // namespace quilla
