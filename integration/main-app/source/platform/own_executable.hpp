// Where the running program is: its helpers and drivers are installed beside it.
#pragma once

#include <string>

#include "support/error.hpp"

namespace quilla {

// The running executable's path, and the folder that holds it.
Result<std::string> executablePath();
Result<std::string> executableDir();

}  // namespace quilla
