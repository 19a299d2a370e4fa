#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/files.hpp"
#include "support/strings.hpp"

extern char** environ;

namespace quilla {

namespace {

int msUntil(std::optional<SteadyTime> deadline) {
    if (!deadline) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
        return 0;
    }
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left) + 1;
}

bool makePipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

ExitStatus fromWaitStatus(int ws) {
    ExitStatus s;
    if (WIFEXITED(ws)) {
        s.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        s.signal = WTERMSIG(ws);
    }
    return s;
}

// In the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void execChild(const ChildOptions& o, char* const* argv, char* const* envp, int inFd,
                            int outFd, int errFd, int replyFd, int errorPipe) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (o.ownProcessGroup) {
        setpgid(0, 0);
    }
    // Move every source (and the error pipe) above 3 first, so the dup2 calls below
    // cannot clobber one another.
    int moved[5] = {inFd, outFd, errFd, replyFd, errorPipe};
    for (int& fd : moved) {
        if (fd >= 0 && fd <= 3) {
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (copy < 0) {
                _exit(127);
            }
            fd = copy;
        }
    }
    errorPipe = moved[4];
    if (dup2(moved[0], 0) < 0 || dup2(moved[1], 1) < 0 || dup2(moved[2], 2) < 0) {
        goto failed;
    }
    if (moved[3] >= 0 && dup2(moved[3], 3) < 0) {
        goto failed;
    }
    {
        // Close everything above the descriptors the child is meant to have, except
        // the error pipe, which closes itself on a successful exec.
        unsigned first = moved[3] >= 0 ? 4U : 3U;
        unsigned keep = static_cast<unsigned>(errorPipe);
        if (keep > first) {
            syscall(SYS_close_range, first, keep - 1, 0U);
        }
        syscall(SYS_close_range, keep + 1, ~0U, 0U);
    }
    if (o.workingDir && chdir(o.workingDir->c_str()) != 0) {
        goto failed;
    }
    execve(o.program.c_str(), argv, envp);
failed:
    int err = errno;
    ssize_t ignored = write(errorPipe, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

}  // namespace

std::string ExitStatus::text() const {
    if (signal != 0) {
        const char* name = ::sigdescr_np(signal);
        return std::string("signal: ") + (signal == SIGKILL ? "killed" : name ? name : "unknown");
    }
    return strformat("exit status %d", code);
}

Result<ChildProcess> ChildProcess::start(const ChildOptions& o) {
    ignoreSigpipe();
    if (o.program.empty() || o.program[0] != '/') {
        return fail("exec: program path must be absolute: " + o.program);
    }
    std::vector<std::string> argStore;
    argStore.push_back(o.program);
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (o.env) {
        envStore = *o.env;
        for (auto& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) {
        return fail(errnoError("open /dev/null", errno));
    }
    ChildProcess child;
    UniqueFd childIn, childOut, childErr, childReply;
    auto pipeFor = [&](Stream s, bool childReads, UniqueFd& parentEnd,
                       UniqueFd& childEnd) -> Status {
        if (s != Stream::Pipe) {
            return {};
        }
        int fds[2];
        if (!makePipe(fds)) {
            return fail(errnoError("pipe", errno));
        }
        parentEnd.reset(childReads ? fds[1] : fds[0]);
        childEnd.reset(childReads ? fds[0] : fds[1]);
        return {};
    };
    if (auto s = pipeFor(o.in, true, child.in_, childIn); !s) {
        return std::unexpected(s.error());
    }
    if (auto s = pipeFor(o.out, false, child.out_, childOut); !s) {
        return std::unexpected(s.error());
    }
    if (auto s = pipeFor(o.err, false, child.err_, childErr); !s) {
        return std::unexpected(s.error());
    }
    if (auto s =
            pipeFor(o.replyPipeFd3 ? Stream::Pipe : Stream::Null, false, child.reply_, childReply);
        !s) {
        return std::unexpected(s.error());
    }
    auto pick = [&](Stream s, UniqueFd& pipeEnd, int inherited) {
        switch (s) {
            case Stream::Pipe:
                return pipeEnd.get();
            case Stream::Inherit:
                return inherited;
            case Stream::Null:
                break;
        }
        return devnull.get();
    };
    int inFd = pick(o.in, childIn, STDIN_FILENO);
    int outFd = pick(o.out, childOut, STDOUT_FILENO);
    int errFd = pick(o.err, childErr, STDERR_FILENO);
    int replyFd = o.replyPipeFd3 ? childReply.get() : -1;

    int errorPipe[2];
    if (!makePipe(errorPipe)) {
        return fail(errnoError("pipe", errno));
    }
    UniqueFd errRead(errorPipe[0]), errWrite(errorPipe[1]);
    char* const* envArg = o.env ? envp.data() : environ;

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(errnoError("fork", errno));
    }
    if (pid == 0) {
        execChild(o, argv.data(), envArg, inFd, outFd, errFd, replyFd, errWrite.get());
    }
    child.pid_ = pid;
    child.ownGroup_ = o.ownProcessGroup;
    if (o.ownProcessGroup) {
        ::setpgid(pid, pid);  // also done in the child; whichever runs first wins
    }
    errWrite.reset();
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(errRead.get(), &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int ws;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return fail(errnoError("fork/exec " + o.program, childErrno));
    }
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept {
    *this = std::move(o);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        reset();
        pid_ = std::exchange(o.pid_, -1);
        ownGroup_ = o.ownGroup_;
        pidfd_ = std::move(o.pidfd_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        reply_ = std::move(o.reply_);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    reset();
}

void ChildProcess::reset() {
    if (running()) {
        kill();
        wait();
    }
    pid_ = -1;
}

void ChildProcess::kill() {
    if (!running()) {
        return;
    }
    if (ownGroup_) {
        ::kill(-pid_, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> ChildProcess::poll() {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int ws;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
        status_ = fromWaitStatus(ws);
        if (ownGroup_) {
            ::kill(-pid_, SIGKILL);  // descendants left behind in the child's group
        }
    }
    return status_;
}

ExitStatus ChildProcess::wait(std::optional<SteadyTime> deadline) {
    if (status_ || pid_ <= 0) {
        return status_.value_or(ExitStatus{});
    }
    bool killed = false;
    for (;;) {
        if (auto s = poll()) {
            status_->killedAtDeadline = killed;
            return *status_;
        }
        if (deadline && !killed && std::chrono::steady_clock::now() >= *deadline) {
            kill();
            killed = true;
            continue;
        }
        int timeout = killed ? 10 : msUntil(deadline);
        if (pidfd_) {
            struct pollfd p {
                pidfd_.get(), POLLIN, 0
            };
            ::poll(&p, 1, timeout);
        } else {
            int step = timeout < 0 || timeout > 10 ? 10 : timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
    }
}

void ignoreSigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

Result<std::string> readAllLimited(int fd, size_t limit, std::optional<SteadyTime> deadline) {
    std::string out;
    char buf[65536];
    for (;;) {
        if (deadline) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            int t = msUntil(deadline);
            int r = ::poll(&p, 1, t);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0) {
                return fail("deadline exceeded");
            }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(errnoError("read", errno));
        }
        if (n == 0) {
            return out;
        }
        if (out.size() + static_cast<size_t>(n) > limit) {
            return fail(strformat("output larger than %zu bytes", limit));
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<RunResult> runProgram(ChildOptions options, std::string_view input,
                             std::chrono::milliseconds timeout, size_t outputLimit) {
    options.in = Stream::Pipe;
    if (options.out == Stream::Null) {
        options.out = Stream::Pipe;
    }
    auto child = ChildProcess::start(options);
    if (!child) {
        return std::unexpected(child.error());
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string inputCopy(input);
    int inFd = child->stdinPipe().release();
    std::thread feeder([inFd, data = std::move(inputCopy)] {
        (void)writeAll(inFd, data);
        ::close(inFd);
    });
    RunResult result;
    std::thread errReader;
    if (child->stderrPipe()) {
        int errFd = child->stderrPipe().get();
        errReader = std::thread([errFd, outputLimit, deadline, &result] {
            if (auto e = readAllLimited(errFd, outputLimit, deadline)) {
                result.err = std::move(*e);
            }
        });
    }
    Result<std::string> out = std::string();
    if (child->stdoutPipe()) {
        out = readAllLimited(child->stdoutPipe().get(), outputLimit, deadline);
    }
    if (!out) {
        child->kill();
    }
    result.status = child->wait(deadline);
    child->stdoutPipe().reset();
    feeder.join();
    if (errReader.joinable()) {
        errReader.join();
    }
    if (out) {
        result.out = std::move(*out);
    }
    return result;
}

}  // namespace quilla
