// Child processes: started directly (never through a shell) with chosen
// standard streams and an optional reply pipe on descriptor 3. Every other
// descriptor is closed in the child. A child is always reaped: wait() does it,
// and a ChildProcess dropped while its child runs kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace quilla {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Stream { Null, Pipe, Inherit };

struct ChildOptions {
    std::string program;                          // absolute path, never searched in PATH
    std::vector<std::string> args;                // argv[1..]; argv[0] is `program`
    std::optional<std::vector<std::string>> env;  // "K=V" entries; unset: inherited
    std::optional<std::string> workingDir;        // unset: inherited
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
    bool replyPipeFd3 = false;    // the write end of a pipe becomes the child's descriptor 3
    bool ownProcessGroup = true;  // kill() then reaches the child's descendants as well
};

struct ExitStatus {
    int code = -1;   // exit code, or -1 when ended by a signal
    int signal = 0;  // the signal that ended the child, or 0
    bool killedAtDeadline = false;

    bool success() const { return code == 0 && !killedAtDeadline; }
    // "exit status 2", "signal: killed", ...
    std::string text() const;
};

class ChildProcess {
  public:
    static Result<ChildProcess> start(const ChildOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // Parent ends of the pipes (empty when the stream was not a pipe).
    UniqueFd& stdinPipe() { return in_; }
    UniqueFd& stdoutPipe() { return out_; }
    UniqueFd& stderrPipe() { return err_; }
    UniqueFd& replyPipe() { return reply_; }

    // Waits for the child to end. When `deadline` passes first the child is
    // killed, reaped, and the status says killedAtDeadline.
    ExitStatus wait(std::optional<SteadyTime> deadline = std::nullopt);
    // Reaps the child when it has ended; never blocks.
    std::optional<ExitStatus> poll();
    // SIGKILL to the child (and its process group when it has its own).
    void kill();

  private:
    ChildProcess() = default;
    void reset();

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    UniqueFd pidfd_;
    UniqueFd in_, out_, err_, reply_;
    std::optional<ExitStatus> status_;
};

// Ignores SIGPIPE for the whole process, so a closed pipe is a write error.
void ignoreSigpipe();

// Reads until end of file, at most `limit` bytes; more is an error. When a
// deadline is given and passes first, the read fails with "deadline exceeded".
Result<std::string> readAllLimited(int fd, size_t limit,
                                   std::optional<SteadyTime> deadline = std::nullopt);

// Runs a program to its end, feeding `input` on standard input and collecting
// standard output (and standard error when asked), killed at `timeout`.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};
Result<RunResult> runProgram(ChildOptions options, std::string_view input,
                             std::chrono::milliseconds timeout, size_t outputLimit = 64 << 20);

}  // namespace quilla
