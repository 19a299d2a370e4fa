// The brand driver that ships with the agent.
#pragma once

#include <string>

namespace quilla {

// The path of the brand PKCS#11 driver: QUILLA_DLL_PATH, then ORU_DLL_PATH
// (each only when it names an existing entry), then the fixed places beside
// the executable and in the installation. Never the working folder. When none
// exists, the installation's path is returned anyway. Never fails.
std::string FindEmbeddedDriver();

}  // namespace quilla
