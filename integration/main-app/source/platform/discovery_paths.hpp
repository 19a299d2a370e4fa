// Where driver discovery looks on this system: the fixed module paths, the
// folders that are walked, the application folders picked by keyword, the
// p11-kit module registrations and the modules that are not token drivers.
// Only this table names them; tests build their own table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilla {

struct DiscoveryTable {
    // Fixed candidates tried after the preferred and the brand driver, in order.
    std::vector<std::string> fixedModules;
    // Folders relative to the executable's folder, and the module names looked
    // for in each of them (folder by folder, name by name).
    std::vector<std::string> besideExeFolders;
    std::vector<std::string> besideExeNames;
    // Copies of this module under this exact file name are told apart by content.
    std::string contentCheckedName;

    // Folders walked for modules, in order.
    std::vector<std::string> walkRoots;
    // Folder whose entries are applications, one folder each; an entry whose
    // lower-cased name ends with appSuffix and contains a keyword is walked
    // from its sub-folder appContents (both may be empty).
    std::string appRoot;
    std::string appSuffix;
    std::string appContents;
    std::vector<std::string> appKeywords;
    // Folder beside the executable that is walked too.
    std::string besideExeWalkFolder;

    // p11-kit module registration folders, in order, then one under the home folder.
    std::vector<std::string> registryFolders;
    std::string homeRegistryFolder;  // relative to the home folder

    // The executable's folder and the home folder; empty when unknown.
    std::string exeDir;
    std::string homeDir;
};

// The table of this system, with the running executable's folder and $HOME.
DiscoveryTable defaultDiscoveryTable();

// File name ending of a loadable module (compared lower-cased).
std::string_view moduleFileSuffix();

// Modules that p11-kit and OpenSC ship which are not token drivers (p11-kit's
// proxy, client and trust modules, pkcs11-spy), judged by file name.
bool isNonTokenModule(std::string_view path);

// The processor the agent runs on, as the discovery names it ("amd64", "arm64").
std::string_view hostArchitecture();

// Joins and cleans lexically: "a/bin/../lib" -> "a/lib".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quilla
