// The agent's run of the certificate picker against a stand-in that answers
// what each test tells it: the reply forms, a picker that prints garbage,
// fails, hangs past its deadline, floods its output or is missing; the picker
// is always reaped.
#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "bridges/common/selection.hpp"
#include "platform/prompt_tools.hpp"
#include "support/helpers.hpp"
#include "support/stand_in.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

class NoAccess : public TokenAccess {
  public:
    Result<std::vector<TokenInfo>> ListTokens() override { return fail("not here"); }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return fail("not here");
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
};

// The tag keeps identities apart: tag 1 gives ID {1}, Raw ending in 1 and serial "0A1". One static
// router is shared by every identity made here.
vnptIdentity identity(uint8_t tag, std::string subject) {
    static const std::shared_ptr<TokenAccess> router = std::make_shared<NoAccess>();
    vnptIdentity id;
    id.token.SlotID = 1;
    id.cert.ID = {tag};
    id.cert.Raw = {0x30, tag};
    id.cert.Subject = std::move(subject);
    id.cert.Issuer = "Quilla CA";
    id.cert.SerialNumber = "0A" + std::to_string(tag);
    id.cert.NotAfter = std::chrono::sys_days{std::chrono::year{2031} / 6 / 30};
    id.slot = 1;
    id.local = router;
    id.mode = "local";
    return id;
}

// The processes this test program started that still exist, zombies
// included: a reaped child is gone from /proc.
std::vector<std::string> childrenOfThisProcess() {
    std::vector<std::string> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        ADD_FAILURE() << "cannot read /proc";
        return out;
    }
    const std::string self = std::to_string(::getpid());
    while (dirent* e = ::readdir(proc)) {
        // Processes appear in /proc as numeric names, so one look at the first character drops
        // entries such as "self" and "meminfo".
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        std::string stat = test::readFile(std::string("/proc/") + e->d_name + "/stat");
        // Searching from the end copes with a name that holds a parenthesis: "12 (a) b) Z 7"
        // leaves " Z 7", so the state is Z and the parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid == self) {
            // The state is kept so that a failure tells a zombie (Z) from a picker still running.
            out.push_back(std::string(e->d_name) + " " + state);
        }
    }
    ::closedir(proc);
    return out;
}

class ChooserRun : public ::testing::Test {
  protected:
    void SetUp() override {
        use(picker.path());
        picker.recordInput();
    }
    void TearDown() override {
        // The override outlives the fixture object, so it is cleared here or the next test in the
        // process would inherit it.
        setPromptToolsForTesting(std::nullopt);
        auto left = childrenOfThisProcess();
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty vector.
        EXPECT_TRUE(left.empty()) << "a picker was left unreaped: " << left.front();
    }
    // Starts from the default tools and replaces just the chooser's path; a later call overrides
    // an earlier one.
    void use(const std::string& path) {
        PromptTools tools = defaultPromptTools();
        tools.identityChooser = path;
        setPromptToolsForTesting(tools);
    }
    // "index n" or the error's text.
    std::string choose(const IdentityChooserOptions& options = {}) {
        auto r = chooseVNPTIdentity(two, options);
        return r ? "index " + std::to_string(*r) : r.error().text();
    }

    test::StandIn picker{"IdentityChooser"};
    // The markup in the second subject makes the escaping visible in the JSON sent to the picker.
    std::vector<vnptIdentity> two = {identity(1, "Nguyễn Văn A"), identity(2, "<b>Trần Thị B</b>")};
};

TEST_F(ChooserRun, RepliesOfThePicker) {
    const std::string failed = "Không mở được cửa sổ chọn chứng thư: ";
    struct Case {
        std::string out;
        int status;
        std::string want;
    };
    // A non-zero exit status outweighs a well-formed reply, and a second JSON object after the
    // first spoils the whole answer.
    const std::vector<Case> cases = {
        {"{\"index\": 1, \"cancelled\": false}\n", 0, "index 1"},
        {"{}", 0, "index 0"},
        {"{\"index\": 5}", 0, "index 5"},  // checked by the caller
        {"{\"index\": 0, \"cancelled\": true}\n", 0, kChooserCancelled},
        {"Gtk-WARNING: cannot open display\n", 0, kChooserBadReply},
        {"", 0, kChooserBadReply},
        {"{\"index\": 1}\n{\"index\": 0}\n", 0, kChooserBadReply},
        {"{\"index\": 1, \"cancelled\": false}\n", 3, failed + "exit status 3"},
        {"", 1, failed + "exit status 1"},
    };
    // Runs are numbered from 1, so case i is answered by run i + 1; the next loop must call
    // choose() once per case, in the same order.
    for (size_t i = 0; i < cases.size(); ++i) {
        picker.reply(static_cast<int>(i + 1), cases[i].out, cases[i].status);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].out);
        EXPECT_EQ(choose(), cases[i].want);
        int n = static_cast<int>(i + 1);
        EXPECT_EQ(picker.args(n), std::vector<std::string>{"--choose-certificate"});
        EXPECT_EQ(picker.input(n), writeJson(identityChooserRows(two)));
    }
    // The check in the loop uses the program's own writer on both sides, so this literal pins the
    // actual bytes: key order, escaped angle brackets and the final newline.
    EXPECT_EQ(picker.input(1),
              "[{\"subject\":\"Nguyễn Văn A\",\"issuer\":\"Quilla CA\",\"serial\":\"0A1\","
              "\"expiry\":\"2031-06-30\"},{\"subject\":\"\\u003cb\\u003eTrần Thị "
              "B\\u003c/b\\u003e\",\"issuer\":\"Quilla CA\",\"serial\":\"0A2\","
              "\"expiry\":\"2031-06-30\"}]\n");
}

TEST_F(ChooserRun, APickerThatHangsIsKilledAtTheDeadline) {
    picker.fifo("block.1");  // never written: the picker waits for ever
    auto start = std::chrono::steady_clock::now();
    std::string got = choose({.deadline = 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.starts_with("Không mở được cửa sổ chọn chứng thư: ")) << got;
    // The lower bound is exact because the deadline may not fire early; only the upper bound is
    // stretched for slow machines. TearDown then proves the killed picker was reaped.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, test::testTime(30s));
}

TEST_F(ChooserRun, APickerThatFloodsItsOutputFails) {
    // The padding is 102400 bytes against a limit of 65536. The reply is otherwise valid with
    // index 1, so only its size can make it fail.
    picker.reply(1, "{\"index\": 1, \"pad\": \"" + std::string(100 << 10, 'x') + "\"}");
    std::string got = choose({.outputLimit = 64 << 10});
    EXPECT_TRUE(got.starts_with("Không mở được cửa sổ chọn chứng thư: ")) << got;
}

TEST_F(ChooserRun, AMissingPickerFailsToStart) {
    test::TempDir empty;
    // Replaces the path set by SetUp with one in a fresh folder where no such file exists.
    use(empty.file("IdentityChooser"));
    std::string got = choose();
    EXPECT_TRUE(got.starts_with("Không mở được cửa sổ chọn chứng thư: ")) << got;
    EXPECT_NE(got.find("No such file"), std::string::npos) << got;
}

// The session with the real picker run: an answer out of range clears the
// choice; an empty object takes the first identity.
TEST_F(ChooserRun, TheSessionChecksThePickersIndex) {
    vnptSession session;
    // Supplies the two sample identities directly, so no token has to be listed.
    session.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> { return two; };
    TokenServiceHooks hooks;
    hooks.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        return fail("no hardware here");
    };
    hooks.signingMode = [] { return SigningModeView{}; };
    TokenService svc("/opt/quillasign/lib/brand.so", hooks);

    picker.reply(1, "{\"index\": 1}");
    // With two identities the valid indexes are 0 and 1, so 2 is the first one out of range.
    picker.reply(2, "{\"index\": 2, \"cancelled\": false}");
    picker.reply(3, "{}");
    auto first = session.identity(svc, true);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->cert.Subject, "<b>Trần Thị B</b>");
    auto outOfRange = session.identity(svc, true);
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().text(), kSelectionInvalid);
    // The choice stored by the first call must not survive the refused one.
    EXPECT_FALSE(session.selected.has_value());
    auto empty = session.identity(svc, true);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->cert.Subject, "Nguyễn Văn A");
    // Three calls gave three runs: the identity chosen first did not spare the second call from
    // asking again.
    EXPECT_EQ(picker.runs(), 3);
}

}  // namespace
}  // namespace quilla
