// Where PKCS#11 driver modules live on this system: module file names and the
// folders of the agent's own installation. Only this table names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilla {

struct DriverPathTable {
    std::string_view moduleSuffix;                // file name ending of a loadable module
    std::string_view brandDriver;                 // the brand driver shipped with the agent
    std::string_view brandDriverAlt;              // its alternative name
    std::string_view vnptDriver;                  // the VNPT-CA module
    std::string_view viettelDriver;               // the Viettel-CA module
    std::string_view installBin;                  // the installed agent's programs
    std::string_view installLib;                  // the installed agent's libraries
    std::string_view installShare;                // the installed agent's data
    std::string_view libBesideBin;                // libraries relative to the executable's folder
    std::string_view shareBesideBin;              // data relative to the executable's folder
    std::string_view binBesideBin;                // programs relative to the executable's folder
    std::vector<std::string_view> openscLibDirs;  // where OpenSC-style modules are installed
    std::string_view userLibDir;                  // locally built libraries
    std::string_view homebrewPrefix;              // Homebrew on Linux
    std::string_view appRoot;                     // installed applications, one folder each
};

const DriverPathTable& driverPaths();

// The fixed places of the brand driver, in the order they are tried, for an
// executable in `exeDir` (empty when unknown: those entries are left out).
// Paths are cleaned lexically. The working folder is never among them.
std::vector<std::string> embeddedDriverCandidates(const std::string& exeDir);

// The path reported when no brand driver exists anywhere.
std::string embeddedDriverFallback();

}  // namespace quilla
