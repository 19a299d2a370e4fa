#include "platform/driver_paths.hpp"

#include <filesystem>

namespace quilla {

namespace {
#if defined(__x86_64__)
constexpr std::string_view kMultiarchPkcs11 = "/usr/lib/x86_64-linux-gnu/pkcs11";
#elif defined(__aarch64__)
constexpr std::string_view kMultiarchPkcs11 = "/usr/lib/aarch64-linux-gnu/pkcs11";
#else
constexpr std::string_view kMultiarchPkcs11 = "/usr/lib/pkcs11";
#endif
}  // namespace

const DriverPathTable& driverPaths() {
    static const DriverPathTable table{
        .moduleSuffix = ".so",
        .brandDriver = "libquilla_pkcs11.so",
        .brandDriverAlt = "oru_csp11_v1.so",
        .vnptDriver = "libvnptca_p11_v8.so",
        .viettelDriver = "viettel-ca_v6.so",
        .installBin = "/opt/quillasign/bin",
        .installLib = "/opt/quillasign/lib",
        .installShare = "/opt/quillasign/share",
        .libBesideBin = "../lib",
        .shareBesideBin = "../share",
        .binBesideBin = "../bin",
        .openscLibDirs = {kMultiarchPkcs11, "/usr/lib/pkcs11"},
        .userLibDir = "/usr/local/lib",
        .homebrewPrefix = "/home/linuxbrew/.linuxbrew",
        .appRoot = "/opt",
    };
    return table;
}

namespace {

std::string joinClean(std::string_view dir, std::string_view rel, std::string_view name) {
    std::filesystem::path p(dir);
    if (!rel.empty()) {
        p /= rel;
    }
    p /= name;
    return p.lexically_normal().string();
}

}  // namespace

std::vector<std::string> embeddedDriverCandidates(const std::string& exeDir) {
    const auto& t = driverPaths();
    std::vector<std::string> out;
    if (!exeDir.empty()) {
        out.push_back(joinClean(exeDir, "", t.brandDriver));
        out.push_back(joinClean(exeDir, t.libBesideBin, t.brandDriver));
        out.push_back(joinClean(exeDir, t.binBesideBin, t.brandDriver));
        out.push_back(joinClean(exeDir, t.shareBesideBin, t.brandDriver));
        out.push_back(joinClean(exeDir, "", t.brandDriverAlt));
        out.push_back(joinClean(exeDir, t.libBesideBin, t.brandDriverAlt));
    }
    out.push_back(joinClean(t.installLib, "", t.brandDriver));
    out.push_back(joinClean(t.installBin, "", t.brandDriver));
    out.push_back(joinClean(t.installLib, "", t.brandDriverAlt));
    return out;
}

std::string embeddedDriverFallback() {
    return joinClean(driverPaths().installLib, "", driverPaths().brandDriver);
}

}  // namespace quilla
