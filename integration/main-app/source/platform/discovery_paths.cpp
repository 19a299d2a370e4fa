/*
 * Fills the table that driver discovery works from and judges module files by name.
 * System-dependent folders and driver names come from driverPaths(), and the fixed module paths
 * are built with joinPath so that they are in cleaned form. Entries are not checked for existence
 * here.
 */
#include "platform/discovery_paths.hpp"

#include <array>
#include <filesystem>

#include "platform/driver_paths.hpp"
#include "platform/own_executable.hpp"
#include "support/files.hpp"

namespace quilla {

// The clean-up can leave a final slash, which is removed so that one folder has one spelling:
// "/opt/x" and "." give "/opt/x". The root "/" is kept.
std::string joinPath(std::string_view dir, std::string_view name) {
    std::filesystem::path p(dir);
    p /= std::filesystem::path(name);
    std::string out = p.lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

DiscoveryTable defaultDiscoveryTable() {
    const auto& d = driverPaths();
    std::string brand(d.brandDriver), alt(d.brandDriverAlt), vnpt(d.vnptDriver);
    std::string appRoot(d.appRoot), home(d.homebrewPrefix), userLib(d.userLibDir);

    DiscoveryTable t;
    t.fixedModules = {
        joinPath(userLib, d.viettelDriver),
        joinPath(userLib, vnpt),
        // The VNPT-CA token manager, installed as its own application folder.
        joinPath(joinPath(appRoot, "VNPT-CA Token Manager/share"), vnpt),
        joinPath(d.installBin, alt),
    };
    t.besideExeFolders = {".", std::string(d.libBesideBin), std::string(d.shareBesideBin)};
    t.besideExeNames = {brand, alt, vnpt};
    t.contentCheckedName = alt;

    t.walkRoots.push_back(userLib);
    for (auto dir : d.openscLibDirs) {
        t.walkRoots.emplace_back(dir);
    }
    t.walkRoots.push_back(joinPath(home, "lib"));
    t.appRoot = appRoot;
    // Keep new words in lower case, since they are compared with lower-cased names. appSuffix and
    // appContents stay empty here.
    t.appKeywords = {"token",     "viettel", "vnpt",  "bkav",    "fpt-ca",  "safe-ca",
                     "vina-ca",   "ca2",     "newca", "smartca", "epass",   "safenet",
                     "thales",    "bit4",    "misa",  "efy",     "fastca",  "easyca",
                     "hilo",      "trustca", "cmcca", "one-ca",  "lcs",     "winca",
                     "nacencomm", "eca",     "ncca",  "newtel",  "intrust", "matbao",
                     "mobifone",  "mfca",    "vnpay", "mk-ca",   "mkhitek", "oru"};
    t.besideExeWalkFolder = "pkcs11";

    t.registryFolders = {"/etc/pkcs11/modules", "/usr/share/p11-kit/modules",
                         "/usr/local/share/p11-kit/modules",
                         joinPath(home, "share/p11-kit/modules")};
    t.homeRegistryFolder = ".config/pkcs11/modules";

    // A folder that cannot be determined leaves its field empty, which stands for unknown.
    if (auto exe = executableDir()) {
        t.exeDir = *exe;
    }
    if (auto h = homeDir()) {
        t.homeDir = *h;
    }
    return t;
}

std::string_view moduleFileSuffix() {
    return driverPaths().moduleSuffix;
}

// Case matters here, and only the last path element counts: "libp11-kit.so.0" matches,
// "libp11-kit.sox" does not. Equality is tested first, so the character after the prefix is read
// only in a longer name.
bool isNonTokenModule(std::string_view path) {
    std::string name = lastPathElement(path);
    static constexpr std::array<std::string_view, 5> kExact = {
        "p11-kit-proxy.so", "p11-kit-client.so", "p11-kit-trust.so", "pkcs11-spy.so",
        "libp11-kit.so"};
    for (auto n : kExact) {
        // Versioned names ("libp11-kit.so.0.3.0") count as the same module.
        if (name == n || (name.starts_with(n) && name[n.size()] == '.')) {
            return true;
        }
    }
    return false;
}

// Settled when the agent is compiled, not by asking the running system.
std::string_view hostArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "amd64";
#else
    return "unknown";
#endif
}

}  // namespace quilla
