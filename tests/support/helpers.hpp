// Small helpers for tests: temporary folders, running programs, files.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "timing.hpp"

namespace quilla::test {

// Waits until `ready` holds, asking again every 50 ms, at most `limit`
// (stretched by testTime()).
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + testTime(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct CommandResult {
    int exitCode = -1;  // -1 when killed by a signal or at the deadline
    std::string out;
    std::string err;
};

// Runs a program (found in PATH when not absolute) with the given arguments,
// feeding `input`; `env` entries are added to (or replace in) the environment.
// The program is killed after `timeout` (stretched by testTime()).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Absolute path of a program in PATH, or empty.
std::string findProgram(const std::string& name);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// Paths of the built programs.
std::string binPath(const std::string& program);

// The environment of this process as "K=V" entries, with `overrides` applied.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

}  // namespace quilla::test
