#include "support/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "support/codec.hpp"
#include "support/environment.hpp"
#include "support/huge_pages.hpp"

namespace quilla {

Result<std::string> homeDir() {
    if (std::string h = envSetting("HOME"); !h.empty()) {
        return h;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return fail("user home directory is not known");
}

Status ensurePrivateDir(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return fail(path + " is a symbolic link");
        }
        if (!S_ISDIR(st.st_mode)) {
            return fail(path + " is not a directory");
        }
        return {};
    }
    if (errno != ENOENT) {
        return fail(errnoError("stat " + path, errno));
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) {
            if (auto s = ensurePrivateDir(parent); !s) {
                return s;
            }
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(errnoError("mkdir " + path, errno));
    }
    return {};
}

Result<std::string> privateDir() {
    auto home = homeDir();
    if (!home) {
        return std::unexpected(home.error());
    }
    std::string dir = *home + "/.quillasign";
    if (auto s = ensurePrivateDir(dir); !s) {
        return std::unexpected(s.error());
    }
    return dir;
}

Result<UniqueFd> openAppendPrivate(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(errnoError("open " + path, errno));
    }
    return UniqueFd(fd);
}

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errnoError("write", errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return fail(errnoError("open " + path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(errnoError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(path + " is not a regular file");
    }
    // Read straight into a string of the file's size (and one byte more, to
    // see its end), growing only for a file that grows meanwhile.
    size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    std::string out;
    out.reserve(std::min(cap, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1));
    preferHugePages(out.data(), out.capacity());
    for (;;) {
        if (out.size() == out.capacity()) {
            out.reserve(std::min(cap, std::max<size_t>(out.capacity() * 2, 65536)));
        }
        size_t before = out.size();
        ssize_t n = 0;
        int err = 0;
        out.resize_and_overwrite(out.capacity(), [&](char* p, size_t room) {
            n = ::read(fd.get(), p + before, room - before);
            err = errno;
            return before + static_cast<size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (err == EINTR) {
                continue;
            }
            return fail(errnoError("read " + path, err));
        }
        if (n == 0) {
            break;
        }
        if (out.size() > limit) {
            return fail(path + " is too large");
        }
    }
    return out;
}

Result<TempFile> createPrivateTemp(const std::string& pathPrefix) {
    std::string tmp = pathPrefix + randomHex(6);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return fail(errnoError("create " + tmp, errno));
    }
    return TempFile{std::move(fd), std::move(tmp)};
}

Status commitTemp(TempFile tmp, std::string_view data, const std::string& path) {
    auto failed = [&](Error e) {
        ::unlink(tmp.path.c_str());
        return fail(std::move(e));
    };
    if (auto s = writeAll(tmp.fd.get(), data); !s) {
        return failed(s.error());
    }
    if (::fsync(tmp.fd.get()) != 0) {
        return failed(errnoError("sync " + tmp.path, errno));
    }
    if (::close(tmp.fd.release()) != 0) {
        return failed(errnoError("close " + tmp.path, errno));
    }
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
        return failed(errnoError("rename " + tmp.path, errno));
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
    // A short name of its own in the same folder: the file's name with a
    // suffix would pass the 255-byte limit of a name for the longest names.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    auto tmp = createPrivateTemp(folder + "/" + kAtomicTempPrefix);
    if (!tmp) {
        return std::unexpected(tmp.error());
    }
    return commitTemp(std::move(*tmp), data, path);
}

std::string tempDir() {
    return envSetting("TMPDIR", "/tmp");
}

Result<std::string> createPrivateTempDir(const std::string& parent, const std::string& namePrefix) {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 9);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = parent + "/" + namePrefix;
        for (int i = 0; i < 10; ++i) {
            path += static_cast<char>('0' + digit(random));
        }
        // mkdir never follows a link at the last part of the path.
        if (::mkdir(path.c_str(), 0700) == 0) {
            return path;
        }
        if (errno != EEXIST) {
            return fail(errnoError("mkdir " + path, errno));
        }
    }
    return fail("mkdir " + parent + "/" + namePrefix + "*: too many attempts");
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

Result<OpenedFile> openRegularFile(const std::string& path) {
    auto missing = [&](const char* what) {
        return fail(errnoError(std::string(what) + " " + path, errno)
                        .withCode(kOpenFileDomain, kOpenFileMissing));
    };
    auto notRegular = [&] {
        return fail(
            Error(path + " is not a regular file").withCode(kOpenFileDomain, kOpenFileNotRegular));
    };
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        return missing("stat");
    }
    if (!S_ISREG(before.st_mode)) {
        return notRegular();
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) {
            return notRegular();  // replaced by a link since the lstat
        }
        return missing("open");
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return missing("stat");
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        return notRegular();
    }
    return OpenedFile{std::move(fd), static_cast<uint64_t>(opened.st_size)};
}

std::string lastPathElement(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace quilla
