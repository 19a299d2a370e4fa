// Child processes for real: starting, descriptors, deadlines, and the one loop
// that feeds a child and collects its outputs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>

#include <chrono>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/child_process.hpp"
#include "support/timing.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, FeedsStdinReadsStdoutAndReportsExit) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "cat; echo err >&2; exit 3"};
    o.err = Stream::Pipe;
    auto r = runProgram(o, "hello", test::testTime(10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->status.text(), "exit status 3");
}

TEST(ChildProcess, DeadlineKillsTheChildAndItsDescendants) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 30 & sleep 30"};
    auto c = ChildProcess::start(o);
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    ExitStatus s = c->wait(start + std::chrono::milliseconds(200));
    EXPECT_TRUE(s.killedAtDeadline);
    EXPECT_EQ(s.text(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::testTime(5s));
}

TEST(ChildProcess, OnlyTheChosenDescriptorsReachTheChild) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' ' >&3"};
    o.replyPipeFd3 = true;
    auto c = ChildProcess::start(o);
    ASSERT_TRUE(c);
    auto out = readAllLimited(c->replyPipe().get(), 4096);
    c->wait();
    ASSERT_TRUE(out);
    // 0, 1, 2, 3 and the descriptor ls itself opens for /proc/self/fd.
    EXPECT_EQ(*out, "0 1 2 3 4 ");
}

// The child starts clean whatever the starting thread has set: no blocked
// signal, SIGPIPE (ignored here) back to its default, in a process group of
// its own when asked, in the folder asked for. grep reads its own status from
// its working folder, /proc/self, so a missed chdir finds no file.
TEST(ChildProcess, StartsWithDefaultSignalsItsOwnGroupAndFolder) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    ignoreSigpipe();
    ChildOptions o;
    o.program = "/bin/grep";
    o.args = {"-E", "^(Pid|NSpgid|SigBlk|SigIgn):", "status"};
    o.workingDir = "/proc/self";
    for (bool ownGroup : {true, false}) {
        o.ownProcessGroup = ownGroup;
        auto r = runProgram(o, "", test::testTime(10s));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->status.success()) << r->status.text();
        // "Key:\tvalue"; NSpgid has one value per PID namespace, the first
        // one seen from the same namespace as Pid.
        std::map<std::string, std::string> fields;
        std::istringstream lines(r->out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, value;
            words >> key >> value;
            fields[key] = value;
        }
        ASSERT_EQ(fields.size(), 4u) << r->out;
        EXPECT_EQ(fields["SigBlk:"], "0000000000000000") << r->out;
        EXPECT_EQ((std::stoull(fields["SigIgn:"], nullptr, 16) >> (SIGPIPE - 1)) & 1, 0u) << r->out;
        EXPECT_EQ(fields["NSpgid:"] == fields["Pid:"], ownGroup) << r->out;
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

TEST(ChildProcess, StartFailureIsReportedAndNothingLeaks) {
    ChildOptions o;
    o.program = "/nonexistent/program";
    auto c = ChildProcess::start(o);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("No such file"), std::string::npos);
    o.program = "relative";
    EXPECT_FALSE(ChildProcess::start(o));
}

TEST(Communicate, FeedsAndCollectsMoreThanAPipeHoldsOnEveryPipeAtOnce) {
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "cat; echo reply >&3; echo complaint >&2"};
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    o.err = Stream::Pipe;
    o.replyPipeFd3 = true;
    auto c = ChildProcess::start(o);
    ASSERT_TRUE(c);
    std::string input(3 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 4093) {
        input[i] = static_cast<char>('a' + i % 26);
    }
    Exchange x;
    x.input = input;
    x.deadline = test::testDeadline(60s);
    auto r = c->communicate(x);
    EXPECT_TRUE(r.status.success()) << r.status.text();
    EXPECT_TRUE(r.inputDone);
    ASSERT_TRUE(r.out && r.err && r.reply);
    EXPECT_TRUE(*r.out == input);
    EXPECT_EQ(*r.err, "complaint\n");
    EXPECT_EQ(*r.reply, "reply\n");
}

// How the loop stops when the child does not play along. Each case must end
// well before the exchange's own deadline unless the deadline is the point
// (a deadline that is not the point is stretched by testTime()).
struct StopCase {
    const char* name;
    const char* script;
    size_t limit;
    std::chrono::milliseconds deadline;
    std::optional<std::chrono::milliseconds> afterExit;
    bool replyEndsAtLine;
    const char* outError;    // nullptr: out is fine
    const char* replyError;  // nullptr: reply is fine
    const char* reply;       // expected reply when fine
    bool killedAtDeadline;
};

// Leaves a descendant in a session of its own (so killing the child's group
// misses it) that holds the pipes for 5 s, waits until it is there, then
// replies and ends.
#define ESCAPED_DESCENDANT                                                              \
    "exec 0<&-; f=$(mktemp); setsid sh -c 'echo x > \"$1\"; exec sleep 5' sh \"$f\" & " \
    "while [ ! -s \"$f\" ]; do sleep 0.01; done; rm -f \"$f\"; echo '{}' >&3"

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CommunicateStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(CommunicateStops, AsTheCaseSays) {
    const StopCase& t = GetParam();
    ChildOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", t.script};
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    o.replyPipeFd3 = true;
    auto c = ChildProcess::start(o);
    ASSERT_TRUE(c);
    std::string input(1 << 20, 'i');
    Exchange x;
    x.input = input;
    x.limit = t.limit;
    auto start = std::chrono::steady_clock::now();
    const auto deadline = t.killedAtDeadline ? t.deadline : test::testTime(t.deadline);
    x.deadline = start + deadline;
    x.afterExit = t.afterExit;
    x.killOnOutputFailure = true;
    if (t.replyEndsAtLine) {
        x.replyComplete = [](std::string_view s) { return !s.empty() && s.back() == '\n'; };
    }
    auto r = c->communicate(x);
    auto took = std::chrono::steady_clock::now() - start;
    if (t.outError) {
        ASSERT_FALSE(r.out);
        EXPECT_EQ(r.out.error().text(), t.outError);
    } else {
        EXPECT_TRUE(r.out) << r.out.error().text();
    }
    if (t.replyError) {
        ASSERT_FALSE(r.reply);
        EXPECT_EQ(r.reply.error().text(), t.replyError);
    } else {
        ASSERT_TRUE(r.reply) << r.reply.error().text();
        EXPECT_EQ(*r.reply, t.reply);
    }
    EXPECT_EQ(r.status.killedAtDeadline, t.killedAtDeadline);
    EXPECT_FALSE(c->running());
    if (t.killedAtDeadline) {
        EXPECT_GE(took, deadline);
    }
    EXPECT_LT(took, deadline + test::testTime(10s));
    if (!t.killedAtDeadline) {
        EXPECT_LT(took, deadline / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommunicateStops,
    ::testing::Values(
        StopCase{"OutputOverTheLimit", "head -c 100000 /dev/zero; sleep 60", 1000, 60s,
                 std::nullopt, false, "output larger than 1000 bytes", nullptr, "", false},
        StopCase{"ReplyOverTheLimit", "head -c 100000 /dev/zero >&3; sleep 60", 1000, 60s,
                 std::nullopt, false, nullptr, "reply larger than 1000 bytes", "", false},
        StopCase{"DeadlinePasses", "echo partial; sleep 60", 1000, 300ms, std::nullopt, false,
                 "deadline exceeded", "deadline exceeded", "", true},
        StopCase{"ChildLeavesItsInputUnread", "echo '{}' >&3", 1000, 60s, std::nullopt, false,
                 nullptr, nullptr, "{}\n", false},
        // A descendant that left the child's process group keeps the pipes open.
        StopCase{"DescendantHoldsThePipesAfterTheChildEnded", ESCAPED_DESCENDANT, 1000, 60s, 300ms,
                 false, "pipe still open after the program ended",
                 "pipe still open after the program ended", "", false},
        StopCase{"ACompleteReplyNeedNotWaitForTheEndOfItsPipe",
                 "exec 1>/dev/null; " ESCAPED_DESCENDANT, 1000, 60s, 300ms, true, nullptr, nullptr,
                 "{}\n", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quilla
