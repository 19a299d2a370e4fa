#include "token/token_discovery.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "platform/object_format.hpp"
#include "support/environment.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "token/embedded_driver.hpp"

namespace quilla {

namespace fs = std::filesystem;

namespace {

// p11-kit registration files larger than this are not read.
constexpr size_t kMaxModuleFileBytes = 65536;
// Brand driver copies larger than this are not read for their content (no
// real module comes near it; a huge or sparse file must not stall discovery).
constexpr off_t kMaxContentCheckBytes = 256 << 20;
// Folders deeper than this below a root are not entered.
constexpr int kMaxFolderDepth = 5;

// The absolute path with every symbolic link resolved; empty when that fails.
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? std::string() : p.string();
}

// SHA-256 of a regular file's content; nothing when it cannot be read or is
// too large to be a module.
std::optional<std::string> contentDigest(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxContentCheckBytes) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
            return std::nullopt;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<char*>(md), len);
}

// The names of a folder's entries in ascending byte order; empty when it
// cannot be listed.
std::vector<std::string> sortedNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isFolder(const std::string& path, bool followLink) {
    std::error_code ec;
    auto st = followLink ? fs::status(path, ec) : fs::symlink_status(path, ec);
    return !ec && fs::is_directory(st);
}

bool hasModuleSuffix(const std::string& path) {
    return endsWith(toLowerAscii(path), moduleFileSuffix());
}

class Walker {
  public:
    explicit Walker(std::string_view arch) : arch_(arch) {}

    void walk(const std::string& dir, int depth) {
        for (const auto& name : sortedNames(dir)) {
            std::string path = joinPath(dir, name);
            std::error_code ec;
            auto st = fs::symlink_status(path, ec);
            if (ec) {
                continue;
            }
            if (fs::is_directory(st)) {
                if (depth + 1 <= kMaxFolderDepth) {
                    walk(path, depth + 1);
                }
                continue;
            }
            if (!hasModuleSuffix(path)) {
                continue;
            }
            std::string real = resolved(path);
            if (real.empty() || !seen_.insert(real).second) {
                continue;
            }
            if (isNonTokenModule(path) || isNonTokenModule(real) || !nativePKCS11(real, arch_)) {
                continue;
            }
            found_.push_back(real);
        }
    }

    std::vector<std::string> take() { return std::move(found_); }

  private:
    std::string_view arch_;
    std::set<std::string> seen_;
    std::vector<std::string> found_;
};

// The absolute "module:" paths of a p11-kit registration file's text.
std::vector<std::string> registeredModulePaths(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = trimBlanks(text.substr(start, end - start));
        if (startsWith(line, "module:")) {
            std::string_view value = trimBlanks(line.substr(7));
            if (startsWith(value, "/")) {
                out.emplace_back(value);
            }
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

bool nativePKCS11(const std::string& path, std::string_view arch) {
    if (arch != "arm64" && arch != "amd64") {
        return false;
    }
    return hostIsPkcs11Module(path, arch);
}

std::vector<std::string> discoverMiddleware(const std::vector<std::string>& roots,
                                            std::string_view arch) {
    Walker walker(arch);
    for (const auto& root : roots) {
        if (isFolder(root, /*followLink=*/true)) {
            walker.walk(root, 0);
        }
    }
    return walker.take();
}

std::vector<std::string> registeredMacMiddleware(const std::vector<std::string>& folders,
                                                 std::string_view arch) {
    std::set<std::string> accepted;
    std::vector<std::string> out;
    for (const auto& folder : folders) {
        for (const auto& name : sortedNames(folder)) {
            std::string path = joinPath(folder, name);
            if (!endsWith(name, ".module") || isFolder(path, /*followLink=*/false)) {
                continue;
            }
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size > static_cast<off_t>(kMaxModuleFileBytes)) {
                continue;
            }
            auto text = readFileLimited(path, kMaxModuleFileBytes);
            if (!text) {
                continue;
            }
            for (const auto& module : registeredModulePaths(*text)) {
                std::string real = resolved(module);
                if (real.empty() || accepted.contains(real) || isNonTokenModule(module) ||
                    isNonTokenModule(real) || !nativePKCS11(real, arch)) {
                    continue;
                }
                accepted.insert(real);
                out.push_back(real);
            }
        }
    }
    return out;
}

std::vector<std::string> installedMacMiddleware(const DiscoveryTable& table) {
    std::vector<std::string> roots = table.walkRoots;
    for (const auto& name : sortedNames(table.appRoot)) {
        std::string lower = toLowerAscii(name);
        std::string path = joinPath(table.appRoot, name);
        if (!endsWith(lower, table.appSuffix) || !isFolder(path, /*followLink=*/false)) {
            continue;
        }
        bool keyword = std::any_of(table.appKeywords.begin(), table.appKeywords.end(),
                                   [&](const std::string& k) { return containsFold(lower, k); });
        if (keyword) {
            roots.push_back(table.appContents.empty() ? path : joinPath(path, table.appContents));
        }
    }
    if (!table.exeDir.empty() && !table.besideExeWalkFolder.empty()) {
        roots.push_back(joinPath(table.exeDir, table.besideExeWalkFolder));
    }
    std::vector<std::string> folders = table.registryFolders;
    if (!table.homeDir.empty() && !table.homeRegistryFolder.empty()) {
        folders.push_back(joinPath(table.homeDir, table.homeRegistryFolder));
    }
    auto arch = hostArchitecture();
    std::vector<std::string> out = discoverMiddleware(roots, arch);
    for (auto& p : registeredMacMiddleware(folders, arch)) {
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> installedMacMiddleware() {
    return installedMacMiddleware(defaultDiscoveryTable());
}

std::vector<std::string> driverCandidates(const std::string& preferred,
                                          const DiscoveryTable& table) {
    for (const char* name : {"QUILLA_DLL_PATH", "ORU_DLL_PATH"}) {
        std::string v = envSetting(name);
        if (!v.empty()) {
            return {v};
        }
    }
    std::vector<std::string> raw{preferred, FindEmbeddedDriver()};
    raw.insert(raw.end(), table.fixedModules.begin(), table.fixedModules.end());
    if (!table.exeDir.empty()) {
        for (const auto& folder : table.besideExeFolders) {
            for (const auto& name : table.besideExeNames) {
                raw.push_back(joinPath(joinPath(table.exeDir, folder), name));
            }
        }
    }
    for (auto& p : installedMacMiddleware(table)) {
        raw.push_back(std::move(p));
    }

    std::vector<std::string> out;
    std::set<std::string> accepted, contents;
    for (const auto& path : raw) {
        if (path.empty()) {
            continue;
        }
        std::string real = resolved(path);
        if (real.empty()) {
            continue;
        }
        if (lastPathElement(real) == table.contentCheckedName) {
            if (auto digest = contentDigest(real)) {
                if (!contents.insert(*digest).second) {
                    continue;
                }
            }
        }
        if (accepted.insert(real).second) {
            out.push_back(real);
        }
    }
    return out;
}

std::vector<std::string> driverCandidates(const std::string& preferred) {
    return driverCandidates(preferred, defaultDiscoveryTable());
}

}  // namespace quilla
