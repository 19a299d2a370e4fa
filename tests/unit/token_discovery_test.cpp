/*
 * Checks how PKCS#11 driver modules are recognised by their bytes and how candidates for them are
 * gathered from the file system. The first tests build small ELF and Mach-O files, or damage good
 * ones, and ask whether they are modules for a given architecture. The later ones lay out a
 * temporary folder tree and go up in layers: the folder walk, the registration files, the list of
 * installed modules, and the final candidate list with its order and duplicate rules. Expected
 * paths are canonical, because discovery reports a module by its resolved path. The ELF fixtures
 * assume an x86-64 host.
 */
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/discovery_paths.hpp"
#include "platform/object_format.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/object_fixtures.hpp"
#include "support/softhsm.hpp"
#include "token/embedded_driver.hpp"
#include "token/token_discovery.hpp"

namespace quilla {
namespace {

namespace fs = std::filesystem;
using test::ElfFixture;
using test::MachoFixture;

const std::string kArch(hostArchitecture());
// The architecture the host is not, used to ask for modules that must not be offered here.
const std::string kForeignArch = kArch == "amd64" ? "arm64" : "amd64";
constexpr uint16_t kForeignMachine = 183;  // EM_AARCH64; the tests run on x86-64
// Mach-O CPU types: the high byte 01 marks the 64-bit form of the families 12 (ARM) and 7 (x86).
constexpr uint32_t kCpuArm64 = 0x0100000c, kCpuX86_64 = 0x01000007;

// The baseline module: tests cut or patch its bytes, so that a refusal comes from that one change.
std::string goodElf() {
    ElfFixture f;
    f.machine = test::hostElfMachine();
    return test::buildElf(f);
}

// Resolves links and throws if the path does not exist, so the file must be created first. Without
// it the expected paths would differ wherever the temporary folder itself lies behind a link.
std::string real(const std::string& p) {
    return fs::canonical(p).string();
}

void mkdirs(const std::string& p) {
    fs::create_directories(p);
}

TEST(ObjectFormat, ElfModulesAreJudgedByMachineTypeAndExportedEntryPoint) {
    ASSERT_EQ(kArch, "amd64") << "the fixtures below assume an x86-64 host";
    test::TempDir dir;
    // Starts from the default fixture and makes one change, so that each refused case fails for a
    // single reason.
    auto with = [](auto change) {
        ElfFixture f;
        change(f);
        return test::buildElf(f);
    };
    std::string good = goodElf();
    // An accepted file is a 64-bit shared object for the asked machine that defines
    // C_GetFunctionList as a function visible to others; a weak definition will do. The name has
    // to match in full: one letter more or a shorter prefix is refused. The truncated files stop
    // inside the file header, the last section header and the string table.
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    } cases[] = {
        {"shared object exporting it", good, true},
        {"weak definition", with([](ElfFixture& f) { f.bind = STB_WEAK; }), true},
        {"other machine", with([](ElfFixture& f) { f.machine = kForeignMachine; }), false},
        {"executable", with([](ElfFixture& f) { f.type = ET_EXEC; }), false},
        {"32-bit class", with([](ElfFixture& f) { f.elfClass = ELFCLASS32; }), false},
        {"undefined import", with([](ElfFixture& f) { f.sectionIndex = SHN_UNDEF; }), false},
        {"local symbol", with([](ElfFixture& f) { f.bind = STB_LOCAL; }), false},
        {"data object", with([](ElfFixture& f) { f.symbolType = STT_OBJECT; }), false},
        {"similar name", with([](ElfFixture& f) { f.symbol = "C_GetFunctionListX"; }), false},
        {"prefix of name", with([](ElfFixture& f) { f.symbol = "C_GetFunction"; }), false},
        {"empty file", "", false},
        {"text file", "module: /x.so\n", false},
        {"truncated in the header", good.substr(0, 40), false},
        {"truncated before the section headers", good.substr(0, good.size() - 10), false},
        {"truncated in the string table", good.substr(0, sizeof(Elf64_Ehdr) + 9), false},
    };
    // Both functions must agree, since the host's own check reads ELF on this platform.
    for (const auto& c : cases) {
        std::string path = dir.file("m.so");
        test::writeFile(path, c.bytes);
        EXPECT_EQ(elfIsPkcs11Module(path, "amd64"), c.want) << c.name;
        EXPECT_EQ(nativePKCS11(path, "amd64"), c.want) << c.name;
    }
    test::writeFile(dir.file("m.so"), good);
    // The module is the good one again, so only the architecture argument can cause these
    // refusals.
    EXPECT_FALSE(nativePKCS11(dir.file("m.so"), "arm64"));
    EXPECT_FALSE(nativePKCS11(dir.file("m.so"), "x86_64")) << "unknown architecture names fail";
    EXPECT_FALSE(nativePKCS11(dir.file("m.so"), ""));
}

TEST(ObjectFormat, ElfSizesThatPointOutsideTheFileAreRejected) {
    test::TempDir dir;
    std::string good = goodElf();
    auto patched = [&](size_t offset, uint64_t value, size_t width) {
        std::string b = good;
        // Copies the low bytes of the value, which relies on a little-endian host. The width has
        // to be the size of the patched field, or its neighbour changes too.
        std::memcpy(b.data() + offset, &value, width);
        return b;
    };
    // The fixture ends with three section headers of 64 bytes each: an empty one, the symbol table
    // and the string table. The last two therefore start 128 and 64 bytes before the end. A change
    // to the layout of buildElf must be followed here.
    size_t sh = good.size() - 3 * sizeof(Elf64_Shdr);
    size_t dynsym = sh + sizeof(Elf64_Shdr), dynstr = dynsym + sizeof(Elf64_Shdr);
    // Each value would lead a reader outside the file or into a huge allocation. The offset ~0 - 8
    // is chosen so that adding a size above 8 wraps round to a small number, which a plain check
    // of offset + size against the file size would accept. An entry size of 23 is one short of a
    // real symbol's 24.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"section headers past the end", patched(offsetof(Elf64_Ehdr, e_shoff), 1ull << 40, 8)},
        {"huge section count", patched(offsetof(Elf64_Ehdr, e_shnum), 0xffff, 2)},
        {"symbol table past the end",
         patched(dynsym + offsetof(Elf64_Shdr, sh_offset), ~0ull - 8, 8)},
        {"symbol table of absurd size",
         patched(dynsym + offsetof(Elf64_Shdr, sh_size), 1ull << 62, 8)},
        {"string table link out of range", patched(dynsym + offsetof(Elf64_Shdr, sh_link), 9, 4)},
        {"string table past the end",
         patched(dynstr + offsetof(Elf64_Shdr, sh_size), 1ull << 33, 8)},
        {"odd symbol entry size", patched(dynsym + offsetof(Elf64_Shdr, sh_entsize), 23, 8)},
    };
    for (const auto& c : cases) {
        test::writeFile(dir.file("m.so"), c.bytes);
        EXPECT_FALSE(nativePKCS11(dir.file("m.so"), "amd64")) << c.name;
    }
}

TEST(ObjectFormat, TheRealSoftHsmModuleIsAModule) {
    // A library from a real linker, with many more sections and symbols than the fixtures have.
    EXPECT_TRUE(nativePKCS11(real(test::kSoftHsmModule), kArch));
    EXPECT_FALSE(nativePKCS11(real(test::kSoftHsmModule), kForeignArch));
    EXPECT_FALSE(nativePKCS11(test::binPath("unit_tests"), kArch)) << "an executable";
}

TEST(ObjectFormat, FifosDevicesFoldersAndHugeFilesNeverHang) {
    test::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a careless
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo.so").c_str(), 0600), 0);
    mkdirs(dir.file("folder.so"));
    {
        // A sparse file of 8 GiB whose header promises an ELF object.
        std::string head = goodElf().substr(0, sizeof(Elf64_Ehdr));
        test::writeFile(dir.file("huge.so"), head);
        // Extends the file without using disk space. The constant is a long long because 8 << 30
        // does not fit an int.
        ASSERT_EQ(::truncate(dir.file("huge.so").c_str(), 8ll << 30), 0);
    }
    for (const char* p : {"fifo.so", "folder.so", "huge.so", "missing.so"}) {
        EXPECT_FALSE(nativePKCS11(dir.file(p), kArch)) << p;
        EXPECT_FALSE(machoIsPkcs11Module(dir.file(p), "arm64")) << p;
    }
    // /dev/zero can be read without end and /dev/null is empty at once; neither is a regular file.
    EXPECT_FALSE(nativePKCS11("/dev/zero", kArch));
    EXPECT_FALSE(nativePKCS11("/dev/null", kArch));
}

TEST(ObjectFormat, MachoThinAndUniversalFiles) {
    test::TempDir dir;
    // The unchanged fixture is an arm64 library, as the first case shows, so other processors have
    // to be set explicitly.
    auto thin = [](auto change) {
        MachoFixture f;
        change(f);
        return test::buildMacho(f);
    };
    std::string arm = thin([](MachoFixture&) {});
    std::string intel = thin([](MachoFixture& f) { f.cputype = kCpuX86_64; });
    std::string armNoSymbol = thin([](MachoFixture& f) { f.symbol = "_C_Initialize"; });
    // Each file is asked about twice, since a universal file can serve both architectures. In the
    // symbol type, bit 0x01 means external and 0x0e is the mask for where the symbol is defined.
    // So 0x01 alone is an import, 0x0e alone is private to the library, and 0x03 is an absolute
    // symbol that others can use. C names carry a leading underscore in Mach-O. A slice counts
    // only if its own header agrees with the entry in the universal table.
    struct Case {
        const char* name;
        std::string bytes;
        bool arm64, amd64;
    } cases[] = {
        {"thin arm64", arm, true, false},
        {"thin x86-64", intel, false, true},
        {"thin, big-endian", thin([](MachoFixture& f) { f.bigEndian = true; }), true, false},
        {"undefined external", thin([](MachoFixture& f) { f.symbolType = 0x01; }), false, false},
        {"defined but not external", thin([](MachoFixture& f) { f.symbolType = 0x0e; }), false,
         false},
        {"absolute external", thin([](MachoFixture& f) { f.symbolType = 0x03; }), true, false},
        {"name without underscore", thin([](MachoFixture& f) { f.symbol = "C_GetFunctionList"; }),
         false, false},
        {"executable", thin([](MachoFixture& f) { f.filetype = 2; }), false, false},
        {"bundle", thin([](MachoFixture& f) { f.filetype = 8; }), false, false},
        {"no symbol table", thin([](MachoFixture& f) { f.withSymtab = false; }), false, false},
        {"truncated", arm.substr(0, arm.size() - 8), false, false},
        {"universal, both", test::buildUniversal({{kCpuX86_64, intel}, {kCpuArm64, arm}}), true,
         true},
        {"universal 64, both",
         test::buildUniversal({{kCpuX86_64, intel}, {kCpuArm64, arm}}, /*wide=*/true), true, true},
        {"universal, x86-64 only", test::buildUniversal({{kCpuX86_64, intel}}), false, true},
        {"universal, arm64 slice without the symbol",
         test::buildUniversal({{kCpuArm64, armNoSymbol}, {kCpuX86_64, intel}}), false, true},
        {"universal, slice type lies", test::buildUniversal({{kCpuArm64, intel}}), false, false},
        {"universal, truncated", test::buildUniversal({{kCpuArm64, arm}}).substr(0, 4096 + 40),
         false, false},
        {"universal, no slices", test::buildUniversal({}), false, false},
        {"an ELF module", goodElf(), false, false},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("m.dylib");
        test::writeFile(path, c.bytes);
        EXPECT_EQ(machoIsPkcs11Module(path, "arm64"), c.arm64) << c.name;
        EXPECT_EQ(machoIsPkcs11Module(path, "amd64"), c.amd64) << c.name;
        // An unknown architecture is refused even for files that hold both known ones.
        EXPECT_FALSE(machoIsPkcs11Module(path, "ppc")) << c.name;
    }
    // A universal header that claims four billion slices is not read as such.
    std::string lying = test::buildUniversal({{kCpuArm64, arm}});
    // Bytes 4 to 7 hold the slice count, so it becomes 4294967295 while the file has one slice.
    // Trusting it would mean reading or allocating far past the end.
    lying[4] = lying[5] = lying[6] = lying[7] = '\xff';
    test::writeFile(dir.file("m.dylib"), lying);
    EXPECT_FALSE(machoIsPkcs11Module(dir.file("m.dylib"), "arm64"));
    // The host's own check on Linux reads ELF, not Mach-O.
    test::writeFile(dir.file("m.dylib"), arm);
    EXPECT_FALSE(nativePKCS11(dir.file("m.dylib"), "arm64"));
}

// A folder tree of module files for the walk and the registrations.
class DiscoveryTree : public ::testing::Test {
  protected:
    // Either variable replaces the whole candidate list, so one set on the developer's machine
    // would hide the tree these tests build.
    void SetUp() override {
        env_.unset("QUILLA_DLL_PATH");
        env_.unset("ORU_DLL_PATH");
    }
    std::string path(const std::string& rel) const { return tmp_.file(rel); }
    // Creates the folders and the file, and returns the canonical path, the form in which
    // discovery reports it. The default content is a valid module for the host.
    std::string module(const std::string& rel, const std::string& bytes = goodElf()) {
        std::string p = path(rel);
        mkdirs(fs::path(p).parent_path());
        test::writeFile(p, bytes);
        return real(p);
    }
    // The target is stored as given and need not exist, which is how broken links are made.
    // Callers pass absolute paths, as a relative one would be read from the folder of the link.
    void link(const std::string& target, const std::string& rel) {
        mkdirs(fs::path(path(rel)).parent_path());
        fs::create_symlink(target, path(rel));
    }
    // A table that looks only inside the temporary folder.
    DiscoveryTable table() const {
        // Starts from the real table and replaces the paths, so that what is not set here, such as
        // the rules for application folders, is tested as it ships.
        DiscoveryTable t = defaultDiscoveryTable();
        t.fixedModules = {path("usr/local/lib/viettel-ca_v6.so")};
        t.walkRoots = {path("usr/local/lib"), path("usr/lib/pkcs11")};
        t.appRoot = path("opt");
        t.registryFolders = {path("etc/pkcs11/modules")};
        t.exeDir = path("app/bin");
        t.homeDir = path("home");
        return t;
    }

    test::TempDir tmp_;
    test::EnvGuard env_;
};

TEST_F(DiscoveryTree, WalkFindsModulesOnceInNameOrderWithinTheDepthLimit) {
    // Upper case counts in the ending too, and in byte order B.SO comes before a.so.
    std::string upper = module("root/B.SO");
    std::string a = module("root/a.so");
    link(path("root/a.so"), "root/c-link.so");  // the same module again
    // The lambda is called on the spot to give the bytes of a module that is valid but for the
    // other processor.
    std::string foreign = module("root/foreign.so", [] {
        ElfFixture f;
        f.machine = kForeignMachine;
        return test::buildElf(f);
    }());
    module("root/plain.so", "not an object");
    module("root/d1/notes.txt", goodElf());  // not named like a module
    // Six levels below the root, counting the file itself: the deepest that is still searched.
    std::string six = module("root/d1/d2/d3/d4/d5/six.so");
    module("root/d1/d2/d3/d4/d5/d6/seven.so");  // seven levels down: not found
    module("root/p11-kit-proxy.so");            // p11-kit's own modules are not drivers
    module("root/p11-kit-client.so");
    module("root/sub/p11-kit-trust.so");
    module("root/pkcs11-spy.so");
    // The name of the link is harmless, so the exclusion has to look at the file it leads to. The
    // alias of libp11-kit.so.0 below checks the same.
    link(path("root/pkcs11-spy.so"), "root/spy-link.so");
    module("root/libp11-kit.so.0");
    link(path("root/libp11-kit.so.0"), "root/proxy-alias.so");
    ASSERT_EQ(::mkfifo(path("root/fifo.so").c_str(), 0600), 0);
    link(path("root/missing.so"), "root/broken.so");
    module("elsewhere/hidden/behind-a-link.so");
    link(path("elsewhere/hidden"), "root/dir-link");  // folder links are not followed
    link(path("root/a.so"), "second/again.so");       // seen in the first root already
    std::string z = module("second/z.so");

    // The missing root in the middle is skipped and doesn't stop the walk. What has been seen is
    // remembered across roots, so again.so in the second adds nothing.
    auto found = discoverMiddleware({path("root"), path("missing-root"), path("second")}, kArch);
    std::vector<std::string> want = {upper, a, six, z};
    EXPECT_EQ(found, want);
    EXPECT_EQ(discoverMiddleware({path("root")}, kForeignArch), std::vector<std::string>{foreign});
    // A root that is itself a link to a folder is walked (lib folders often are links).
    link(path("second"), "root-link");
    // With no earlier root, again.so now counts. It is reported as the file it points to, and
    // stands first because its link name sorts before z.so.
    EXPECT_EQ(discoverMiddleware({path("root-link")}, kArch), (std::vector<std::string>{a, z}));
}

TEST_F(DiscoveryTree, RegistrationsTakeAbsoluteModulePathsFromSmallFilesOnly) {
    std::string a = module("lib/a.so"), b = module("lib/b.so"), c = module("lib/c.so");
    std::string d = module("lib/d.so");
    module("lib/foreign.so", [] {
        ElfFixture f;
        f.machine = kForeignMachine;
        return test::buildElf(f);
    }());
    module("lib/p11-kit-trust.so");
    std::string dir = path("reg");
    mkdirs(dir);
    test::writeFile(dir + "/1-a.module", "# a module\nmodule: " + a + "\npriority: 1\n");
    // Leading spaces, trailing spaces and the carriage return are all cut off. The path is then
    // the same as in the first file and is listed once.
    test::writeFile(dir + "/2-again.module", "  module:   " + a + "  \r\n");
    test::writeFile(dir + "/3-relative.module", "module: lib/b.so\nmodule: b.so\n");
    // The key is x-note, so the "module:" inside its value names nothing and d is not taken here.
    // The other two lines show that the space after the colon is optional, that a tab may lead,
    // and that the last line needs no newline.
    test::writeFile(dir + "/4-b-and-c.module",
                    "x-note: module: " + d + "\nmodule:" + b + "\n\tmodule: " + c);
    std::string big = "module: " + d + "\n";
    // One byte over the limit of 65536. The filling becomes a single line that starts with #, so
    // the text would be valid apart from its size.
    big.resize(65537, '#');
    test::writeFile(dir + "/5-oversized.module", big);
    test::writeFile(dir + "/6-foreign.module", "module: " + path("lib/foreign.so") + "\n");
    test::writeFile(dir + "/7-trust.module", "module: " + path("lib/p11-kit-trust.so") + "\n");
    // Unlike the ending of a module, that of a registration file must be in lower case.
    test::writeFile(dir + "/8-upper.MODULE", "module: " + d + "\n");
    test::writeFile(dir + "/9-missing.module", "module: " + path("lib/none.so") + "\n");
    mkdirs(dir + "/folder.module");
    // Reading this as a registration would block, so the kind of file has to be checked before its
    // content.
    ASSERT_EQ(::mkfifo((dir + "/fifo.module").c_str(), 0600), 0);
    std::string second = path("reg2");
    mkdirs(second);
    std::string exact = "module: " + d + "\n";
    exact.resize(65536, '#');  // exactly at the limit: read
    test::writeFile(second + "/exact.module", exact);
    // Files are taken in name order, so this comes before exact.module. It repeats c, which was
    // found in the first folder, and d follows as the last entry.
    test::writeFile(second + "/dup.module", "module: " + c + "\n");

    auto found = registeredMacMiddleware({dir, path("no-such-folder"), second}, kArch);
    std::vector<std::string> want = {a, b, c, d};
    EXPECT_EQ(found, want);
}

TEST_F(DiscoveryTree, InstalledModulesComeFromRootsKeywordFoldersBesideExeAndRegistrations) {
    std::string local = module("usr/local/lib/x/local.so");
    std::string opensc = module("usr/lib/pkcs11/opensc-pkcs11.so");
    // The keyword is found in any case and anywhere in the folder name, and the module may lie
    // deeper inside. Office has no keyword, so its library is left out although it is a valid
    // module.
    std::string token = module("opt/SafeNet-TOKEN-Tools/lib/libeTPkcs11.so");
    std::string vnpt = module("opt/vnpt-ca/libvnpt.so");
    module("opt/Office/lib/libnot-a-token-app.so");
    module("opt/token-file.so");  // a file in the application folder, not an application
    std::string beside = module("app/bin/pkcs11/beside.so");
    std::string registered = module("vendor/registered.so");
    std::string mine = module("vendor/mine.so");
    mkdirs(path("etc/pkcs11/modules"));
    test::writeFile(path("etc/pkcs11/modules/r.module"), "module: " + registered + "\n");
    mkdirs(path("home/.config/pkcs11/modules"));
    test::writeFile(path("home/.config/pkcs11/modules/m.module"),
                    "module: " + mine + "\nmodule: " + local + "\n");

    DiscoveryTable t = table();
    // The order is that of the sources: walked roots, application folders, the folder beside the
    // executable, then registrations of the system and of the user. local appears twice because
    // duplicates are removed later, in driverCandidates.
    std::vector<std::string> want = {local, opensc, token, vnpt, beside, registered, mine, local};
    EXPECT_EQ(installedMacMiddleware(t), want);

    // Unknown executable and home folders leave out what is built from them.
    t.exeDir.clear();
    t.homeDir.clear();
    // beside came from the executable's folder, and mine and the second local from the home
    // folder, so these three go.
    want = {local, opensc, token, vnpt, registered};
    EXPECT_EQ(installedMacMiddleware(t), want);
}

TEST_F(DiscoveryTree, EnvironmentReplacesTheWholeList) {
    // An existing fixed module that would be a candidate otherwise, so its absence shows that the
    // list was replaced and not extended. The preferred path given below is left out in the same
    // way.
    module("usr/local/lib/viettel-ca_v6.so");
    // QUILLA_DLL_PATH wins over ORU_DLL_PATH, and an empty value counts as unset, so the third
    // case falls through to the second variable.
    struct Case {
        const char* quilla;
        const char* oru;
        std::string want;
    } cases[] = {
        {"/nowhere/missing.so", nullptr, "/nowhere/missing.so"},  // never checked
        {"/q.so", "/o.so", "/q.so"},
        {"", "relative/o.so", "relative/o.so"},  // never resolved either
        {nullptr, "/o.so", "/o.so"},
    };
    for (const auto& c : cases) {
        // Belongs to one round of the loop, so each case sets or unsets both variables itself.
        test::EnvGuard env;
        c.quilla ? env.set("QUILLA_DLL_PATH", c.quilla) : env.unset("QUILLA_DLL_PATH");
        c.oru ? env.set("ORU_DLL_PATH", c.oru) : env.unset("ORU_DLL_PATH");
        EXPECT_EQ(driverCandidates("/pref.so", table()), std::vector<std::string>{c.want})
            << c.want;
    }
}

TEST_F(DiscoveryTree, CandidatesAreOrderedResolvedAndDeduplicated) {
    // This path lies outside the temporary tree, so a driver installed there would add a candidate
    // and make the lists below wrong.
    std::string brand = FindEmbeddedDriver();
    ASSERT_FALSE(fs::exists(brand)) << "this machine has a brand driver installed: " << brand;

    std::string preferred = module("pref/preferred.so", "anything: fixed entries are not checked");
    std::string viettel = module("usr/local/lib/viettel-ca_v6.so", "foreign bytes are fine too");
    // Beside the executable: bin, then lib, then share; names in a fixed order.
    std::string binBrand = module("app/bin/libquilla_pkcs11.so", "brand");
    std::string binAlt = module("app/bin/oru_csp11_v1.so", "alt build 1");
    // The same bytes under a second path. Comparing paths can't find this, so candidates of this
    // kind are compared by content as well.
    module("app/lib/oru_csp11_v1.so", "alt build 1");  // the same build again: dropped
    // Same name and same length as the copy in bin, but other content, so it stays. The length
    // alone may not decide.
    std::string libAlt2 = module("app/share/oru_csp11_v1.so", "alt build 2");
    std::string shareVnpt = module("app/share/libvnptca_p11_v8.so", "vnpt");
    // The walk finds a link to the brand driver: one candidate, not two.
    link(binBrand, "usr/local/lib/libquilla-link.so");
    // Replaces the placeholder with a valid module, as the walk checks content and would pass over
    // the link otherwise. The link resolves to a path already listed among the fixed entries, and
    // the earlier position is kept.
    test::writeFile(binBrand, goodElf());
    std::string walked = module("usr/lib/pkcs11/walked.so");

    std::vector<std::string> want = {preferred, viettel,   binBrand, binAlt,
                                     libAlt2,   shareVnpt, walked};
    EXPECT_EQ(driverCandidates(preferred, table()), want);
    // A relative preferred path is made absolute; a missing one drops out.
    std::string old = fs::current_path().string();
    // The working folder belongs to the whole process. It is changed back before the result is
    // compared, so that a failed comparison can't leave later tests in the wrong place.
    ASSERT_EQ(::chdir(path("pref").c_str()), 0);
    auto relative = driverCandidates("preferred.so", table());
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(relative, want);
    // Without the preferred module the rest keeps its order, whether the path leads nowhere or is
    // empty.
    want.erase(want.begin());
    EXPECT_EQ(driverCandidates(path("pref/gone.so"), table()), want);
    EXPECT_EQ(driverCandidates("", table()), want);
}

TEST_F(DiscoveryTree, HugeBrandDriverCopiesAreNotReadForTheirContent) {
    // Two identical sparse files of 1 GiB: the content check is skipped, so
    // both stay, and nothing reads a gigabyte of zeros.
    for (const char* rel : {"app/bin/oru_csp11_v1.so", "app/lib/oru_csp11_v1.so"}) {
        // Created empty and then extended, which gives the full length without writing data.
        module(rel, "");
        ASSERT_EQ(::truncate(path(rel).c_str(), 1ll << 30), 0);
    }
    // Equal in size and content, yet both are kept, unlike the small copies in the test above. The
    // price of skipping the comparison for large files is a possible duplicate, here with bin
    // before lib.
    std::vector<std::string> want = {real(path("app/bin/oru_csp11_v1.so")),
                                     real(path("app/lib/oru_csp11_v1.so"))};
    EXPECT_EQ(driverCandidates("", table()), want);
}

}  // namespace
}  // namespace quilla
