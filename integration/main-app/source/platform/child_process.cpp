/*
 * Starts children with posix_spawn, moves data through their pipes and reaps them. start() builds
 * the pipes and hands the parent ends and the pid to a ChildProcess; communicate() or one of the
 * wait() calls then follows the child to its end. Each of these learns of the end through poll(),
 * which calls waitpid and keeps the result in status_; once that is set, running() is false and
 * kill() does nothing. A process descriptor wakes the loops when the child ends, and without one
 * they look every 10 ms.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/files.hpp"
#include "support/strings.hpp"

extern char** environ;

namespace quilla {

namespace {

// Close-on-exec is set as the pipe is made, so a program started by another thread at that moment
// cannot inherit an end and hold the pipe open.
bool makePipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

// The field that does not apply keeps its default: an exit with 2 gives code 2 and signal 0, a
// SIGKILL gives code -1 and signal 9.
ExitStatus fromWaitStatus(int ws) {
    ExitStatus s;
    if (WIFEXITED(ws)) {
        s.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        s.signal = WTERMSIG(ws);
    }
    return s;
}

// Moves a descriptor the child gets as 0 to 3 out of that range first, so the
// child's dup2 calls cannot clobber one another; the copy closes on exec.
Status outOfTheWay(int& fd, UniqueFd& copy) {
    // A negative number means that the child gets no such descriptor, and one above 3 is no target
    // of a dup2.
    if (fd < 0 || fd > 3) {
        return {};
    }
    // Takes the lowest free number from 10 up. An inherited standard output, 1, is copied to 10 or
    // higher and later put back on 1 by the child's dup2, which leaves it open across exec.
    copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    if (!copy) {
        return fail(errnoError("fcntl", errno));
    }
    fd = copy.get();
    return {};
}

// The child starts through posix_spawn (a vfork-like clone): neither the
// agent's memory nor its page tables are copied, so a start costs the same
// whatever the agent holds. In the child: an empty signal mask, SIGPIPE back
// to its default, its own process group if asked, the four descriptors in
// place, every other descriptor closed, then the working folder.
Result<pid_t> spawnChild(const ChildOptions& o, char* const* argv, char* const* envp, int inFd,
                         int outFd, int errFd, int replyFd) {
    // The copies are needed only until posix_spawn returns; they close in the parent on every way
    // out of this function.
    UniqueFd copies[4];
    int sources[4] = {inFd, outFd, errFd, replyFd};
    for (int i = 0; i < 4; ++i) {
        if (auto s = outOfTheWay(sources[i], copies[i]); !s) {
            return std::unexpected(s.error());
        }
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawnattr_init(&attr); e != 0) {
        return fail(errnoError("posix_spawnattr_init", e));
    }
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
        ::posix_spawnattr_destroy(&attr);
        return fail(errnoError("posix_spawn_file_actions_init", e));
    }
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    // An ignored signal stays ignored across exec, so without this reset the program would inherit
    // that setting from the agent.
    sigaddset(&pipeSignal, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    // From here e holds the first error: each later step runs only while e is 0. The group 0 set
    // below means a new group numbered like the child's pid, and counts only when the SETPGROUP
    // flag is on.
    int e = ::posix_spawnattr_setflags(&attr, flags);
    e = e != 0 ? e : ::posix_spawnattr_setsigmask(&attr, &none);
    e = e != 0 ? e : ::posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    e = e != 0 ? e : ::posix_spawnattr_setpgroup(&attr, 0);
    for (int target = 0; target < 4 && e == 0; ++target) {
        if (sources[target] >= 0) {
            e = ::posix_spawn_file_actions_adddup2(&actions, sources[target], target);
        }
    }
    if (e == 0) {
        // Must come after the dup2 actions, because it closes their sources too. The first number
        // closed is 4 with a reply pipe on 3, otherwise 3.
        e = ::posix_spawn_file_actions_addclosefrom_np(&actions, replyFd >= 0 ? 4 : 3);
    }
    if (e == 0 && o.workingDir) {
        e = ::posix_spawn_file_actions_addchdir_np(&actions, o.workingDir->c_str());
    }
    pid_t pid = -1;
    if (e == 0) {
        // Also reports the child's failure before or at exec (it is reaped).
        e = ::posix_spawn(&pid, o.program.c_str(), &actions, &attr, argv, envp);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (e != 0) {
        return fail(errnoError("fork/exec " + o.program, e));
    }
    return pid;
}

}  // namespace

std::string ExitStatus::text() const {
    // sigdescr_np gives null for a number it does not know, hence the "unknown".
    if (signal != 0) {
        const char* name = ::sigdescr_np(signal);
        return std::string("signal: ") + (signal == SIGKILL ? "killed" : name ? name : "unknown");
    }
    return strformat("exit status %d", code);
}

// Every early return closes the pipe ends opened so far, since each is held by a UniqueFd; no
// child exists until spawnChild succeeds.
Result<ChildProcess> ChildProcess::start(const ChildOptions& o) {
    ignoreSigpipe();
    if (o.program.empty() || o.program[0] != '/') {
        return fail("exec: program path must be absolute: " + o.program);
    }
    std::vector<std::string> argStore;
    argStore.push_back(o.program);
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    // Pointers are taken only once argStore is complete: a later push_back could move the strings
    // and leave the pointers dangling. envStore is filled first for the same reason.
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    // An env that is set but empty gives the child an empty environment; only an unset one passes
    // on environ.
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
    // The child's ends close in the parent when start() returns. An output pipe left open for
    // writing here would never read as ended.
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
        // fds[0] is the read end and fds[1] the write end, so for standard input the parent keeps
        // fds[1], and for the outputs and the reply it keeps fds[0].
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

    char* const* envArg = o.env ? envp.data() : environ;
    auto pid = spawnChild(o, argv.data(), envArg, inFd, outFd, errFd, replyFd);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    child.pid_ = *pid;
    child.ownGroup_ = o.ownProcessGroup;
    // The child has not been reaped yet, so its pid cannot have passed to another process. If the
    // call fails, pidfd_ stays empty and the waits fall back to short intervals.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept {
    *this = std::move(o);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // A child still held here is killed and reaped before its fields are overwritten. The
        // source is left with pid -1, so its destructor has nothing to kill.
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
    // After the reaping the system may give the pid to another process, so no signal goes out
    // then.
    if (!running()) {
        return;
    }
    // A negative pid addresses the whole process group, whose number is the child's pid.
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
    // WNOHANG makes waitpid return 0 while the child still runs; status_ then stays empty. A child
    // can be reaped only once, which is why the result is kept for later calls.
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
    // A child already reaped gives its stored status again; an object without a child gives code
    // -1.
    if (status_ || pid_ <= 0) {
        return status_.value_or(ExitStatus{});
    }
    bool killed = false;
    for (;;) {
        // Looked at before the deadline, so a child that has ended by now keeps its own status
        // even when the deadline has passed too.
        if (auto s = poll()) {
            status_->killedAtDeadline = killed;
            return *status_;
        }
        if (deadline && !killed && std::chrono::steady_clock::now() >= *deadline) {
            kill();
            killed = true;
            continue;
        }
        // Once killed, the deadline lies in the past and can no longer set the waiting time;
        // slices of 10 ms last until the child is reaped.
        int timeout = killed ? 10 : pollMillisUntil(deadline);
        if (pidfd_) {
            struct pollfd p {
                pidfd_.get(), POLLIN, 0
            };
            ::poll(&p, 1, timeout);
        } else {
            // The sleep is cut to 10 ms at most, so the end is noticed soon: 250 becomes 10, 3
            // stays 3, and a negative timeout, which means no limit, becomes 10.
            int step = timeout < 0 || timeout > 10 ? 10 : timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
    }
}

ExitStatus ChildProcess::wait(std::stop_token stop) {
    if (status_ || pid_ <= 0) {
        return status_.value_or(ExitStatus{});
    }
    // A stop wakes this thread, which kills the child itself: the child is
    // never signalled from another thread after it was reaped here.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The counter stays readable after the write, so a stop that arrives between the check below
    // and the poll still wakes it. Declared after wake, the callback is destroyed first, and its
    // destructor waits for a running call, so the descriptor is open whenever it is written.
    std::stop_callback onStop(stop, [fd = wake.get()] {
        uint64_t one = 1;
        if (fd >= 0) {
            (void)!::write(fd, &one, sizeof one);
        }
    });
    bool killed = false;
    for (;;) {
        if (auto s = poll()) {
            return *s;
        }
        if (!killed && stop.stop_requested()) {
            kill();
            killed = true;
            continue;
        }
        struct pollfd fds[2];
        nfds_t n = 0;
        if (pidfd_) {
            fds[n++] = {pidfd_.get(), POLLIN, 0};
        }
        // Left out after the kill: nobody reads the counter, so it would stay readable and turn
        // the loop into a busy one.
        if (wake && !killed) {
            fds[n++] = {wake.get(), POLLIN, 0};
        }
        // Without a pidfd (or without an eventfd to wake on) the child and
        // the stop are looked at every 10 ms, as wait() does.
        ::poll(fds, n, pidfd_ && (wake || killed) ? -1 : 10);
    }
}

namespace {

// One output pipe of the child while communicate() reads it.
struct Sink {
    Sink(UniqueFd pipe, const char* what, bool isReply = false)
        : fd(std::move(pipe)), name(what), reply(isReply) {}

    UniqueFd fd;
    const char* name;  // "output" or "reply", for the size error
    std::string data;
    std::optional<Error> error;
    bool reply = false;

    bool open() const { return static_cast<bool>(fd); }
    // Closing the pipe takes it out of the poll set, so a sink fails at most once.
    void failWith(Error e) {
        error = std::move(e);
        fd.reset();
    }
};

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Takes the pipes out of the object, so it can be used once per child. The input is not copied and
// must stay valid until the return. Feeding and reading share one loop because a child blocked on
// a full output pipe would stop reading its input.
ChildProcess::Exchanged ChildProcess::communicate(const Exchange& x) {
    Exchanged result;
    UniqueFd in = std::move(in_);
    size_t fed = 0;
    // With nothing to feed, closing at once lets the child see the end of its input.
    if (in && x.input.empty()) {
        in.reset();
    }
    // A blocking write larger than the free space in the pipe would stall this loop, and with it
    // the reading of the outputs.
    if (in) {
        setNonBlocking(in.get());
    }
    Sink sinks[3] = {{std::move(out_), "output"},
                     {std::move(err_), "output"},
                     {std::move(reply_), "reply", true}};
    auto anyOpen = [&] { return in || sinks[0].open() || sinks[1].open() || sinks[2].open(); };
    auto failOpen = [&](const char* why) {
        if (in) {
            in.reset();
            result.inputDone = false;
        }
        for (auto& sink : sinks) {
            if (sink.open()) {
                sink.failWith(Error(why));
            }
        }
    };
    bool killedAtDeadline = false;
    std::optional<SteadyTime> exitedAt;
    char buf[65536];
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (running()) {
            // Reaping also kills what is left of the child's own group, which as a rule closes the
            // pipes those descendants held.
            poll();
        }
        if (!running() && !exitedAt) {
            exitedAt = now;
        }
        // Both must hold: output can remain in a pipe after the child has ended, and a child can
        // run on after closing its pipes.
        if (!anyOpen() && !running()) {
            break;
        }
        if (x.deadline && now >= *x.deadline) {
            failOpen("deadline exceeded");
            if (running()) {
                kill();
                killedAtDeadline = true;
                wait();
            }
            break;
        }
        std::optional<SteadyTime> stop = x.deadline;
        // The earlier limit wins: an exit at 2 s with afterExit 500 ms and a deadline at 10 s
        // stops the loop at 2.5 s.
        if (exitedAt && x.afterExit && (!stop || *exitedAt + *x.afterExit < *stop)) {
            stop = *exitedAt + *x.afterExit;
        }
        if (exitedAt && stop && now >= *stop) {
            failOpen("pipe still open after the program ended");
            break;
        }
        // Five places suffice: the input, three sinks and the process descriptor.
        struct pollfd fds[5];
        int which[5];  // -1: standard input, 0..2: sinks, 3: the child's end
        nfds_t n = 0;
        if (in) {
            fds[n] = {in.get(), POLLOUT, 0};
            which[n++] = -1;
        }
        for (int i = 0; i < 3; ++i) {
            if (sinks[i].open()) {
                fds[n] = {sinks[i].fd.get(), POLLIN, 0};
                which[n++] = i;
            }
        }
        int timeout = pollMillisUntil(stop);
        if (running()) {
            if (pidfd_) {
                // Nothing is read from it; it only ends the poll, and the next round reaps the
                // child.
                fds[n] = {pidfd_.get(), POLLIN, 0};
                which[n++] = 3;
            } else if (timeout < 0 || timeout > 10) {
                timeout = 10;  // no process descriptor: look for the child's end now and then
            }
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // All pipes are closed now, so the next rounds only wait for the child's end or the
            // deadline.
            failOpen("poll failed");
            continue;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any event counts, a hang-up or an error included: the read or write that follows
            // then tells what happened.
            if (fds[k].revents == 0 || which[k] == 3) {
                continue;
            }
            if (which[k] == -1) {
                // A write may take only part of the input; fed marks where the next one goes on.
                ssize_t w = ::write(in.get(), x.input.data() + fed, x.input.size() - fed);
                if (w > 0) {
                    fed += static_cast<size_t>(w);
                    if (fed == x.input.size()) {
                        in.reset();
                    }
                } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    in.reset();  // the child closed its input: nothing more to feed
                }
                continue;
            }
            Sink& sink = sinks[which[k]];
            ssize_t got = ::read(sink.fd.get(), buf, sizeof buf);
            if (got < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    sink.failWith(errnoError(std::string("read ") + sink.name, errno));
                    if (x.killOnOutputFailure) {
                        kill();
                    }
                }
                continue;
            }
            // Zero bytes mean that the last write end is closed: this output is complete.
            if (got == 0) {
                sink.fd.reset();
                continue;
            }
            // Exactly the limit is still accepted. With a limit of 100000, 65536 bytes held and
            // 40000 just read make 105536, so the pipe fails and the chunk is dropped.
            if (sink.data.size() + static_cast<size_t>(got) > x.limit) {
                sink.failWith(Error(strformat("%s larger than %zu bytes", sink.name, x.limit)));
                if (x.killOnOutputFailure) {
                    kill();
                }
                continue;
            }
            sink.data.append(buf, static_cast<size_t>(got));
            // Asked after each chunk with the whole reply so far, so a reply split over several
            // reads is recognised once its last part is in.
            if (sink.reply && x.replyComplete && x.replyComplete(sink.data)) {
                sink.fd.reset();
            }
        }
    }
    // Each way out of the loop has the child reaped, so this returns the stored status at once.
    // The deadline mark is added by hand because the kill in the loop was followed by a wait()
    // without a deadline.
    result.status = wait();
    result.status.killedAtDeadline = result.status.killedAtDeadline || killedAtDeadline;
    Result<std::string>* outs[3] = {&result.out, &result.err, &result.reply};
    for (int i = 0; i < 3; ++i) {
        // An error replaces the data: what a failed pipe had delivered before is not returned.
        if (sinks[i].error) {
            *outs[i] = std::unexpected(std::move(*sinks[i].error));
        } else {
            *outs[i] = std::move(sinks[i].data);
        }
    }
    return result;
}

// An error is returned only when the program could not be started; a non-zero exit or a kill at
// the timeout is reported in the status. Standard error is collected only if the caller set it to
// Pipe.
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
    Exchange exchange;
    exchange.input = input;
    exchange.limit = outputLimit;
    // Counted from after the start, so the time spent starting the child is not part of the
    // timeout.
    exchange.deadline = std::chrono::steady_clock::now() + timeout;
    exchange.killOnOutputFailure = true;
    auto done = child->communicate(exchange);
    RunResult result;
    result.status = done.status;
    if (done.out) {
        result.out = std::move(*done.out);
    }
    if (done.err) {
        result.err = std::move(*done.err);
    }
    return result;
}

}  // namespace quilla
