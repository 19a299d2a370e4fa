/*
 * Assembles small ELF and Mach-O images as byte strings in memory, without a compiler or linker.
 * Each builder first works out string and table offsets, then appends the parts in exactly that
 * order, so a change to the layout must be made in both places. ELF parts are copied from the
 * system's structures, whereas Mach-O fields are written one by one so that their byte order can
 * be chosen. buildUniversal() wraps finished images behind a table of offsets.
 */
#include "support/object_fixtures.hpp"

#include <elf.h>

#include <cstring>

namespace quilla::test {

namespace {

// Copies the object's raw bytes, so T must be trivially copyable. An array passed here keeps its
// type, so sizeof covers all its elements.
template <typename T>
void append(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Writes 0x0102 as 00 00 01 02 when big is set and as 02 01 00 00 otherwise, whatever the host's
// own order.
void put32(std::string& out, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) {
        int shift = big ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

void put64(std::string& out, uint64_t v, bool big) {
    if (big) {
        put32(out, static_cast<uint32_t>(v >> 32), true);
        put32(out, static_cast<uint32_t>(v), true);
    } else {
        put32(out, static_cast<uint32_t>(v), false);
        put32(out, static_cast<uint32_t>(v >> 32), false);
    }
}

}  // namespace

// Every host that is not AArch64 is reported as x86-64.
uint16_t hostElfMachine() {
#if defined(__aarch64__)
    return EM_AARCH64;
#else
    return EM_X86_64;
#endif
}

std::string buildElf(const ElfFixture& f) {
    // Layout: header, .dynstr, .dynsym, section headers (null, .dynsym, .dynstr).
    std::string dynstr("\0other\0", 7);
    // This is 7: a leading NUL for the empty name at offset 0, then "other" and its NUL. The
    // explicit length above keeps the embedded NULs.
    uint32_t nameOffset = static_cast<uint32_t>(dynstr.size());
    dynstr += f.symbol;
    dynstr.push_back('\0');

    // Entry 0 stays zeroed, as ELF reserves the first symbol.
    Elf64_Sym syms[3]{};
    syms[1].st_name = 1;  // "other", an undefined import
    syms[1].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    syms[2].st_name = nameOffset;
    syms[2].st_info = static_cast<unsigned char>(ELF64_ST_INFO(f.bind, f.symbolType));
    syms[2].st_shndx = f.sectionIndex;
    syms[2].st_value = 0x1000;

    // With the default 17-character symbol the string table takes 25 bytes, so the symbols start
    // at 64 + 25 = 89 and the section headers at 89 + 72 = 161. No padding is added.
    uint64_t strOff = sizeof(Elf64_Ehdr);
    uint64_t symOff = strOff + dynstr.size();
    uint64_t shOff = symOff + sizeof syms;

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    // Only this byte follows the fixture; the structures stay 64-bit even when another class is
    // claimed.
    eh.e_ident[EI_CLASS] = f.elfClass;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = f.type;
    eh.e_machine = f.machine;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;

    Elf64_Shdr sh[3]{};
    sh[1].sh_type = SHT_DYNSYM;
    sh[1].sh_offset = symOff;
    sh[1].sh_size = sizeof syms;
    // Index of the string table header, sh[2], in which the symbol names are looked up.
    sh[1].sh_link = 2;
    sh[1].sh_entsize = sizeof(Elf64_Sym);
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = strOff;
    sh[2].sh_size = dynstr.size();

    std::string out;
    append(out, eh);
    out += dynstr;
    append(out, syms);
    append(out, sh);
    return out;
}

std::string buildMacho(const MachoFixture& f) {
    // Layout: mach_header_64, LC_SYMTAB, two nlist_64 entries, string table.
    const bool big = f.bigEndian;
    std::string strtab(" ", 1);
    strtab.push_back('\0');
    std::string otherName = "_other";
    uint32_t otherOff = static_cast<uint32_t>(strtab.size());
    strtab += otherName + '\0';
    // The space and NUL take offsets 0 and 1, "_other" starts at 2, and the tested name therefore
    // starts at 9.
    uint32_t nameOff = static_cast<uint32_t>(strtab.size());
    strtab += f.symbol + '\0';

    // With the 24-byte command the symbols start at 32 + 24 = 56 and the strings at 56 + 32 = 88.
    // Without it the symbols and strings are still written, but no load command points to them.
    uint32_t cmdsSize = f.withSymtab ? 24 : 0;
    uint32_t symOff = 32 + cmdsSize;
    uint32_t strOff = symOff + 2 * 16;

    std::string out;
    put32(out, 0xfeedfacf, big);
    put32(out, f.cputype, big);
    put32(out, 0, big);  // cpusubtype
    put32(out, f.filetype, big);
    put32(out, f.withSymtab ? 1 : 0, big);
    put32(out, cmdsSize, big);
    put32(out, 0, big);  // flags
    put32(out, 0, big);  // reserved
    if (f.withSymtab) {
        put32(out, 0x2, big);  // LC_SYMTAB
        put32(out, 24, big);
        put32(out, symOff, big);
        put32(out, 2, big);
        put32(out, strOff, big);
        put32(out, static_cast<uint32_t>(strtab.size()), big);
    }
    // An undefined import first, then the symbol under test.
    put32(out, otherOff, big);
    out.push_back(0x01);  // N_UNDF | N_EXT
    out.push_back(0);
    out.append(2, '\0');
    put64(out, 0, big);
    put32(out, nameOff, big);
    out.push_back(static_cast<char>(f.symbolType));
    out.push_back(1);
    out.append(2, '\0');
    put64(out, 0x4000, big);
    out += strtab;
    return out;
}

std::string buildUniversal(const std::vector<std::pair<uint32_t, std::string>>& slices, bool wide) {
    std::string out;
    put32(out, wide ? 0xcafebabf : 0xcafebabe, true);
    put32(out, static_cast<uint32_t>(slices.size()), true);
    // The first page is reserved for the header and table, which take 8 bytes plus 20 per slice,
    // or 32 when wide. They must fit, because the resize to 4096 below would cut off any excess.
    uint64_t offset = 4096;  // slices start on page boundaries
    std::string body;
    for (const auto& [cpu, image] : slices) {
        put32(out, cpu, true);
        put32(out, 0, true);
        if (wide) {
            put64(out, offset, true);
            put64(out, image.size(), true);
            // Alignment is stored as a power of two: 2^12 = 4096, matching the page rounding.
            put32(out, 12, true);
            put32(out, 0, true);
        } else {
            put32(out, static_cast<uint32_t>(offset), true);
            put32(out, static_cast<uint32_t>(image.size()), true);
            put32(out, 12, true);
        }
        // Rounds up to whole pages: a 5000-byte image takes 8192, so the next slice starts at
        // 12288. The padding in the second loop must round the same way for the table to stay
        // true.
        offset += (image.size() + 4095) / 4096 * 4096;
    }
    out.resize(4096, '\0');
    for (const auto& [cpu, image] : slices) {
        out += image;
        out.resize((out.size() + 4095) / 4096 * 4096, '\0');
    }
    return out;
}

}  // namespace quilla::test
