// Which PKCS#11 driver modules the token router tries, and in which order:
// the preferred driver, the brand driver, fixed places, then the modules
// installed on the machine (library folders walked to a bounded depth,
// token-related application folders, a "pkcs11" folder beside the executable,
// and p11-kit module registrations). Nothing here loads a module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/discovery_paths.hpp"

namespace quilla {

// The ordered, de-duplicated candidate list. QUILLA_DLL_PATH, else
// ORU_DLL_PATH, when set replaces the whole list (not checked at all).
// Otherwise every path is resolved to an absolute path without symbolic links
// (paths that do not exist drop out) and kept once; copies of the alternative
// brand driver with the same content are kept once.
std::vector<std::string> driverCandidates(const std::string& preferred);
std::vector<std::string> driverCandidates(const std::string& preferred,
                                          const DiscoveryTable& table);

// The modules found on the machine: the walk over the discovery roots, then
// the p11-kit registrations, each checked for the agent's processor. (Named
// after the system it was first written for; it serves every platform.)
std::vector<std::string> installedMacMiddleware();
std::vector<std::string> installedMacMiddleware(const DiscoveryTable& table);

// Walks each root depth first, entries in byte order of name, folders at most
// five levels below the root; files named like a module that pass
// nativePKCS11, resolved, each once.
std::vector<std::string> discoverMiddleware(const std::vector<std::string>& roots,
                                            std::string_view arch);

// Reads the "*.module" files of each folder (at most 64 KiB each) and takes
// every absolute "module:" path that passes nativePKCS11, resolved, each once.
std::vector<std::string> registeredMacMiddleware(const std::vector<std::string>& folders,
                                                 std::string_view arch);

// The file is a PKCS#11 module for `arch` ("amd64" or "arm64") in the host's
// object format; any other architecture name gives false.
bool nativePKCS11(const std::string& path, std::string_view arch);

}  // namespace quilla
