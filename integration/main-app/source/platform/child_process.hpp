// Child processes: started directly (never through a shell) with chosen
// standard streams and an optional reply pipe on descriptor 3. Every other
// descriptor is closed in the child. A child is always reaped: wait() does it,
// and a ChildProcess dropped while its child runs kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"
#include "support/pipes.hpp"

namespace quilla {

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

// What communicate() does: feed `input` to the child's standard input, read
// each output pipe it has to its end, and wait for it to end.
struct Exchange {
    std::string_view input;   // written to standard input (when a pipe), which is then closed
    size_t limit = 64 << 20;  // per output pipe; a pipe that passes it is closed, an error
    std::optional<SteadyTime> deadline;  // the child is killed when it passes first
    // How long, once the child has ended, its descendants may keep a pipe open
    // before communicate() gives up on it; unset: until the deadline.
    std::optional<std::chrono::milliseconds> afterExit;
    // When set, the reply pipe (descriptor 3) counts as complete, and is closed,
    // as soon as this holds for what it has sent so far.
    std::function<bool(std::string_view)> replyComplete;
    // Kill the child when an output pipe fails (over the limit, or a read error).
    bool killOnOutputFailure = false;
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
    // Waits for the child to end; a stop request kills it (and its group),
    // then the wait goes on until it is reaped.
    ExitStatus wait(std::stop_token stop);
    // Reaps the child when it has ended; never blocks.
    std::optional<ExitStatus> poll();
    // SIGKILL to the child (and its process group when it has its own).
    void kill();

    // One loop over every pipe of the child: feeds the input, collects the
    // outputs, reaps the child. A pipe not complete when it stops (deadline,
    // the time after exit, a closed or failed pipe) reads as an error.
    struct Exchanged {
        ExitStatus status;
        // Feeding ended: all of the input was written, or the child closed its
        // standard input. False when it was still pending as the loop stopped.
        bool inputDone = true;
        Result<std::string> out = std::string();
        Result<std::string> err = std::string();
        Result<std::string> reply = std::string();
    };
    Exchanged communicate(const Exchange& exchange);

  private:
    ChildProcess() = default;
    void reset();

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    UniqueFd pidfd_;
    UniqueFd in_, out_, err_, reply_;
    std::optional<ExitStatus> status_;
};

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
