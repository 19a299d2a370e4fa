// Small synthetic object files for the module-format checks: an ELF64 shared
// object with a dynamic symbol table, and thin and universal Mach-O files with
// an LC_SYMTAB, each with one symbol whose properties a test chooses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilla::test {

struct ElfFixture {
    uint16_t machine = 62;      // EM_X86_64
    uint16_t type = 3;          // ET_DYN
    uint8_t elfClass = 2;       // ELFCLASS64
    uint8_t bind = 1;           // STB_GLOBAL
    uint8_t symbolType = 2;     // STT_FUNC
    uint16_t sectionIndex = 7;  // any defined section; 0 = undefined
    std::string symbol = "C_GetFunctionList";
};
std::string buildElf(const ElfFixture& f);
// The machine of the host in ELF's numbering.
uint16_t hostElfMachine();

struct MachoFixture {
    uint32_t cputype = 0x0100000c;  // CPU_TYPE_ARM64
    uint32_t filetype = 6;          // MH_DYLIB
    uint8_t symbolType = 0x0f;      // N_SECT | N_EXT
    std::string symbol = "_C_GetFunctionList";
    bool withSymtab = true;
    bool bigEndian = false;
};
std::string buildMacho(const MachoFixture& f);
// A universal file holding the given thin images, with their CPU types.
std::string buildUniversal(const std::vector<std::pair<uint32_t, std::string>>& slices,
                           bool wide = false);

}  // namespace quilla::test
