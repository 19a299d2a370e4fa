// Checks that a file is a PKCS#11 module for a given processor without loading
// it: an ELF64 shared object, or a Mach-O dynamic library (thin or universal),
// that defines C_GetFunctionList. Reads only headers and symbol tables; a
// file that is not a regular file, is truncated or lies about its sizes is
// simply "no".
#pragma once

#include <string>
#include <string_view>

namespace quilla {

// ELF64, ET_DYN, e_machine of `arch` ("amd64" = x86-64, "arm64" = AArch64),
// with a defined global or weak function C_GetFunctionList in .dynsym.
bool elfIsPkcs11Module(const std::string& path, std::string_view arch);

// Mach-O MH_DYLIB of `arch` ("amd64" = CPU_TYPE_X86_64, "arm64" =
// CPU_TYPE_ARM64), thin or as one slice of a universal file, whose symbol
// table holds _C_GetFunctionList as a defined external symbol.
bool machoIsPkcs11Module(const std::string& path, std::string_view arch);

// The check of the host's own object format (Mach-O on macOS, ELF elsewhere).
bool hostIsPkcs11Module(const std::string& path, std::string_view arch);

}  // namespace quilla
