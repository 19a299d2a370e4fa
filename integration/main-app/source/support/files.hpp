// Files in the user's home folder and the agent's private folder ~/.quillasign.
#pragma once

#include <cstdint>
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
// reader sees the old or the new content, never a part. The temporary file
// is in the same folder, named kAtomicTempPrefix and 12 hexadecimal digits,
// so any valid file name can be written.
Status writeFileAtomic(const std::string& path, std::string_view data);
inline constexpr const char* kAtomicTempPrefix = ".quilla-tmp-";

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

// A new folder of mode 0700 in `parent` named `namePrefix` followed by random
// decimal digits, created exclusively (never an existing folder or a link).
Result<std::string> createPrivateTempDir(const std::string& parent, const std::string& namePrefix);

// The system's temporary folder: $TMPDIR when set, else /tmp.
std::string tempDir();

// Removes a file or a folder with everything in it; a symbolic link is
// removed itself, never followed. Best effort: a missing path is no error.
void removeTree(const std::string& path);

// An existing regular file opened for reading, checked without following a
// symbolic link and without blocking on a FIFO or a device: lstat, open with
// O_NOFOLLOW and O_NONBLOCK, fstat, and the same device and inode both times.
struct OpenedFile {
    UniqueFd fd;
    uint64_t size = 0;
};
// Error codes of openRegularFile in this domain.
inline constexpr const char* kOpenFileDomain = "open-file";
enum OpenFileError : int64_t {
    kOpenFileMissing = 1,     // it cannot be found or opened
    kOpenFileNotRegular = 2,  // a folder, link, device, FIFO, socket, or replaced while opened
};
Result<OpenedFile> openRegularFile(const std::string& path);

// The last element of a path: "/a/b.so" -> "b.so", "/a/" -> "a", "" -> ".", "/" -> "/".
std::string lastPathElement(std::string_view path);

}  // namespace quilla
