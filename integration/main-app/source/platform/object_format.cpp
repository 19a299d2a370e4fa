#include "platform/object_format.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "support/fd.hpp"

namespace quilla {

namespace {

// No string or symbol table of a real module comes near this; a file that
// claims more is not one.
constexpr uint64_t kMaxTableBytes = 64ull << 20;

// A regular file opened for reading at absolute offsets, never past its end.
class ObjectFile {
  public:
    static std::optional<ObjectFile> open(const std::string& path) {
        // Look before opening: opening a device or a FIFO can block or act.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        return ObjectFile(std::move(fd), static_cast<uint64_t>(st.st_size));
    }

    uint64_t size() const { return size_; }

    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    bool read(uint64_t offset, void* out, size_t length) const {
        if (!contains(offset, length)) {
            return false;
        }
        auto* p = static_cast<char*>(out);
        while (length > 0) {
            ssize_t n = ::pread(fd_.get(), p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;  // the file shrank or cannot be read
            }
            p += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    bool readBytes(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) const {
        if (length > kMaxTableBytes || !contains(offset, length)) {
            return false;
        }
        out.resize(length);
        return read(offset, out.data(), length);
    }

  private:
    ObjectFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    UniqueFd fd_;
    uint64_t size_ = 0;
};

// A NUL-terminated name at `offset` of a string table equals `want`.
bool nameAt(const std::vector<uint8_t>& strtab, uint64_t offset, std::string_view want) {
    if (offset >= strtab.size() || strtab.size() - offset < want.size() + 1) {
        return false;
    }
    return std::memcmp(strtab.data() + offset, want.data(), want.size()) == 0 &&
           strtab[offset + want.size()] == 0;
}

// ---- ELF ----

std::optional<uint16_t> elfMachine(std::string_view arch) {
    if (arch == "amd64") {
        return EM_X86_64;
    }
    if (arch == "arm64") {
        return EM_AARCH64;
    }
    return std::nullopt;
}

bool elfDynsymDefines(const ObjectFile& f, const std::vector<Elf64_Shdr>& sections,
                      const Elf64_Shdr& dynsym, std::string_view want) {
    if (dynsym.sh_entsize != sizeof(Elf64_Sym) || dynsym.sh_link >= sections.size()) {
        return false;
    }
    const Elf64_Shdr& strSec = sections[dynsym.sh_link];
    std::vector<uint8_t> strtab;
    if (strSec.sh_type != SHT_STRTAB || !f.readBytes(strSec.sh_offset, strSec.sh_size, strtab)) {
        return false;
    }
    if (dynsym.sh_size > kMaxTableBytes || !f.contains(dynsym.sh_offset, dynsym.sh_size)) {
        return false;
    }
    uint64_t count = dynsym.sh_size / sizeof(Elf64_Sym);
    std::vector<Elf64_Sym> chunk(1024);
    for (uint64_t first = 0; first < count; first += chunk.size()) {
        uint64_t n = std::min<uint64_t>(chunk.size(), count - first);
        if (!f.read(dynsym.sh_offset + first * sizeof(Elf64_Sym), chunk.data(),
                    n * sizeof(Elf64_Sym))) {
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const Elf64_Sym& s = chunk[i];
            unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                (type != STT_FUNC && type != STT_GNU_IFUNC)) {
                continue;
            }
            if (nameAt(strtab, s.st_name, want)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool elfIsPkcs11Module(const std::string& path, std::string_view arch) {
    auto machine = elfMachine(arch);
    if (!machine || std::endian::native != std::endian::little) {
        return false;
    }
    auto f = ObjectFile::open(path);
    Elf64_Ehdr eh{};
    if (!f || !f->read(0, &eh, sizeof eh)) {
        return false;
    }
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != *machine ||
        eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    uint64_t shnum = eh.e_shnum;
    if (shnum == 0) {  // extended numbering: the count is in the first header
        Elf64_Shdr first{};
        if (!f->read(eh.e_shoff, &first, sizeof first)) {
            return false;
        }
        shnum = first.sh_size;
    }
    if (shnum == 0 || shnum > kMaxTableBytes / sizeof(Elf64_Shdr)) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(shnum);
    if (!f->read(eh.e_shoff, sections.data(), shnum * sizeof(Elf64_Shdr))) {
        return false;
    }
    for (const auto& s : sections) {
        if (s.sh_type == SHT_DYNSYM && elfDynsymDefines(*f, sections, s, "C_GetFunctionList")) {
            return true;
        }
    }
    return false;
}

// ---- Mach-O ----

namespace {

constexpr uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;
constexpr uint32_t kMhMagic = 0xfeedface, kMhMagic64 = 0xfeedfacf;
constexpr uint32_t kMhCigam = 0xcefaedfe, kMhCigam64 = 0xcffaedfe;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007, kCpuTypeArm64 = 0x0100000c;
constexpr uint32_t kMhDylib = 6;
constexpr uint32_t kLcSymtab = 0x2;
constexpr uint8_t kNExt = 0x01, kNType = 0x0e;
constexpr uint32_t kMaxFatSlices = 4096;

std::optional<uint32_t> machoCpuType(std::string_view arch) {
    if (arch == "arm64") {
        return kCpuTypeArm64;
    }
    if (arch == "amd64") {
        return kCpuTypeX86_64;
    }
    return std::nullopt;
}

uint32_t load32(const uint8_t* p, bool big) {
    return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
               : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
uint64_t load64(const uint8_t* p, bool big) {
    uint64_t a = load32(p, big), b = load32(p + 4, big);
    return big ? (a << 32 | b) : (b << 32 | a);
}

// One thin Mach-O image at [base, base+length) of the file.
bool machoSliceDefines(const ObjectFile& f, uint64_t base, uint64_t length, uint32_t cpu,
                       std::string_view want) {
    if (!f.contains(base, length)) {
        return false;
    }
    uint8_t hdr[32];
    if (length < 28 || !f.read(base, hdr, 28)) {
        return false;
    }
    uint32_t magic = load32(hdr, false);
    bool big, wide;
    switch (magic) {
        case kMhMagic:
            big = false, wide = false;
            break;
        case kMhMagic64:
            big = false, wide = true;
            break;
        case kMhCigam:
            big = true, wide = false;
            break;
        case kMhCigam64:
            big = true, wide = true;
            break;
        default:
            return false;
    }
    uint64_t headerSize = wide ? 32 : 28;
    uint32_t cputype = load32(hdr + 4, big), filetype = load32(hdr + 12, big);
    uint32_t ncmds = load32(hdr + 16, big), sizeofcmds = load32(hdr + 20, big);
    if (cputype != cpu || filetype != kMhDylib || headerSize + sizeofcmds > length) {
        return false;
    }
    std::vector<uint8_t> cmds;
    if (!f.readBytes(base + headerSize, sizeofcmds, cmds)) {
        return false;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (cmds.size() - at < 8) {
            return false;
        }
        uint32_t cmd = load32(&cmds[at], big), cmdsize = load32(&cmds[at + 4], big);
        if (cmdsize < 8 || cmdsize > cmds.size() - at) {
            return false;
        }
        if (cmd == kLcSymtab && cmdsize >= 24) {
            uint32_t symoff = load32(&cmds[at + 8], big), nsyms = load32(&cmds[at + 12], big);
            uint32_t stroff = load32(&cmds[at + 16], big), strsize = load32(&cmds[at + 20], big);
            uint64_t entry = wide ? 16 : 12;
            if (uint64_t(stroff) + strsize > length ||
                uint64_t(symoff) + uint64_t(nsyms) * entry > length) {
                return false;
            }
            std::vector<uint8_t> strtab, syms;
            if (!f.readBytes(base + stroff, strsize, strtab) ||
                !f.readBytes(base + symoff, uint64_t(nsyms) * entry, syms)) {
                return false;
            }
            for (uint64_t s = 0; s < nsyms; ++s) {
                const uint8_t* e = &syms[s * entry];
                uint8_t type = e[4];
                if ((type & kNExt) != 0 && (type & kNType) != 0 &&
                    nameAt(strtab, load32(e, big), want)) {
                    return true;
                }
            }
            return false;
        }
        at += cmdsize;
    }
    return false;  // no symbol table
}

}  // namespace

bool machoIsPkcs11Module(const std::string& path, std::string_view arch) {
    auto cpu = machoCpuType(arch);
    if (!cpu) {
        return false;
    }
    auto f = ObjectFile::open(path);
    uint8_t head[8];
    if (!f || !f->read(0, head, sizeof head)) {
        return false;
    }
    constexpr std::string_view kSymbol = "_C_GetFunctionList";
    uint32_t magic = load32(head, true);
    if (magic == kFatMagic || magic == kFatMagic64) {
        uint32_t n = load32(head + 4, true);
        uint64_t entry = magic == kFatMagic64 ? 32 : 20;
        if (n == 0 || n > kMaxFatSlices) {
            return false;
        }
        std::vector<uint8_t> table;
        if (!f->readBytes(8, n * entry, table)) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = &table[i * entry];
            uint32_t cputype = load32(e, true);
            uint64_t offset = magic == kFatMagic64 ? load64(e + 8, true) : load32(e + 8, true);
            uint64_t size = magic == kFatMagic64 ? load64(e + 16, true) : load32(e + 12, true);
            if (cputype == *cpu && machoSliceDefines(*f, offset, size, *cpu, kSymbol)) {
                return true;
            }
        }
        return false;
    }
    return machoSliceDefines(*f, 0, f->size(), *cpu, kSymbol);
}

bool hostIsPkcs11Module(const std::string& path, std::string_view arch) {
#if defined(__APPLE__)
    return machoIsPkcs11Module(path, arch);
#else
    return elfIsPkcs11Module(path, arch);
#endif
}

}  // namespace quilla
