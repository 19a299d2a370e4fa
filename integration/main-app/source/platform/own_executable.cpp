#include "platform/own_executable.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace quilla {

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return fail(errnoError("readlink /proc/self/exe", errno));
    }
    return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> executableDir() {
    auto exe = executablePath();
    if (!exe) {
        return exe;
    }
    auto slash = exe->find_last_of('/');
    return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

}  // namespace quilla
