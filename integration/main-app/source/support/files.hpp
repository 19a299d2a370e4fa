// Files in the user's home folder and the agent's private folder ~/.quillasign.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace quilla {

// $HOME, else the password database's home folder; an error when neither is known.
Result<std::string> homeDir();

// ~/.quillasign, created with mode 0700 (and missing parents). A path that
// exists but is not a folder, or is a symbolic link, is an error.
Result<std::string> privateDir();

// Creates `path` (and missing parents) with mode 0700 when absent; refuses a
// symbolic link or a non-folder at `path`.
Status ensurePrivateDir(const std::string& path);

// Opens for appending, creating with mode 0600, never following a symbolic link.
Result<UniqueFd> openAppendPrivate(const std::string& path);

// Writes all of `data` in as few write calls as the kernel allows.
Status writeAll(int fd, std::string_view data);

// Reads a whole file of at most `limit` bytes; a larger file is an error.
Result<std::string> readFileLimited(const std::string& path, size_t limit);

// Writes a file with mode 0600 through a temporary file and a rename, so a
// reader sees the old or the new content, never a part.
Status writeFileAtomic(const std::string& path, std::string_view data);

// A new file of mode 0600 named `pathPrefix` followed by a random part, created
// exclusively (never an existing file or a symbolic link).
struct TempFile {
    UniqueFd fd;
    std::string path;
};
Result<TempFile> createPrivateTemp(const std::string& pathPrefix);

// Writes `data` to `tmp`, syncs and closes it and renames it onto `path`. On any
// failure the temporary file is removed.
Status commitTemp(TempFile tmp, std::string_view data, const std::string& path);

// The folder that holds the running executable (from /proc/self/exe).
Result<std::string> executablePath();
Result<std::string> executableDir();

}  // namespace quilla
