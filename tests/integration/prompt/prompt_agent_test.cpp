// The agent's PIN prompt, alerts and gated signing loop against a fake prompt
// program and a fake dialog tool that print what each test tells them and
// record the arguments they were given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridges/common/pin_prompt.hpp"
#include "platform/prompt_tools.hpp"
#include "support/helpers.hpp"
#include "support/stand_in.hpp"
#include "token/globals.hpp"
#include "token/sign_activity.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::StandIn;
using test::TempDir;
using test::writeFile;

const std::string kWrongPIN =
    "Mã PIN không chính xác. Vui lòng kiểm tra và nhập lại đúng mã PIN "
    "của USB Token.";
// Text of every kind that must reach the window as it is.
const std::string kTrickyCompany =
    "CÔNG TY \"Ánh Dương\" \\ <b>&amp;</b> --alert --title x_y 'Đồng Nai'";

class PinPromptTest : public ::testing::Test {
  protected:
    void SetUp() override { useTools({prompt.path()}); }
    void TearDown() override {
        waitForDetachedAlerts();
        setPromptToolsForTesting(std::nullopt);
    }
    void useTools(std::vector<std::string> candidates) {
        setPromptToolsForTesting(PromptTools{std::move(candidates), zenity.path()});
    }
    Status signRun(std::vector<std::string>* pinsSeen,
                   std::function<Status(const std::string&)> outcome) {
        return promptPINAndSign("CÔNG TY A", "0101", "Ký tài liệu XML (VNPT-CA)", "local",
                                [&](const std::string& pin) {
                                    pinsSeen->push_back(pin);
                                    return outcome(pin);
                                });
    }

    StandIn prompt{"native-prompt"};
    StandIn zenity{"zenity"};
};

TEST_F(PinPromptTest, ReadsTheWindowsOutputForms) {
    struct Case {
        std::string out;
        int status;
        std::optional<std::string> pin;  // nullopt: an error with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"PIN:1234\n", 0, "1234", ""},
        {"PIN: 12 \n", 0, " 12", ""},  // only the whole line is trimmed
        // Unicode white space too: no-break, ideographic and em spaces, a line separator.
        {"\u00A0PIN:1234\u3000\n", 0, "1234", ""},
        {"PIN:\u2003"
         "12\u2028\n",
         0,
         "\u2003"
         "12",
         ""},
        {"\u3000CANCELLED\u00A0", 0, std::nullopt, "Người dùng đã hủy nhập mã PIN"},
        {"  5678\n", 0, "5678", ""},
        {"", 0, "", ""},
        {"CANCELLED\n", 0, std::nullopt, "Người dùng đã hủy nhập mã PIN"},
        {"PIN:1\n", 1, std::nullopt, "Hủy nhập PIN hoặc lỗi hiển thị popup: exit status 1"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        prompt.reply(static_cast<int>(i + 1), cases[i].out, cases[i].status);
        auto got = promptPINMac("A", "B", "C", "local");
        if (cases[i].pin) {
            ASSERT_TRUE(got) << cases[i].out << got.error().text();
            EXPECT_EQ(*got, *cases[i].pin);
        } else {
            ASSERT_FALSE(got) << cases[i].out;
            EXPECT_EQ(got.error().text(), cases[i].error);
        }
    }
}

TEST_F(PinPromptTest, ValuesReachTheWindowUnchangedAsSeparateArguments) {
    prompt.reply(1, "PIN:1\n");
    ASSERT_TRUE(promptPINMac(kTrickyCompany, "--sign-mode", "Ký \"XML\"\n\\n", "online"));
    EXPECT_EQ(prompt.args(1), (std::vector<std::string>{
                                  "--company", kTrickyCompany, "--tax-code", "--sign-mode",
                                  "--invoice-id", "Ký \"XML\"\n\\n", "--sign-mode", "online"}));

    showErrorDialogMacSync("Sai \"mã\" <PIN>", kTrickyCompany);
    EXPECT_EQ(prompt.args(2), (std::vector<std::string>{"--alert", "--title", "Sai \"mã\" <PIN>",
                                                        "--message", kTrickyCompany}));
    EXPECT_EQ(zenity.runs(), 0);
}

TEST_F(PinPromptTest, LaterCandidateAndFallbackDialogWhenNoProgram) {
    TempDir cwd;
    // A planted program in the working folder is never used.
    StandIn planted("native-prompt");
    ASSERT_EQ(::chdir(std::filesystem::path(planted.path()).parent_path().c_str()), 0);
    useTools({cwd.file("missing/native-prompt"), prompt.path()});
    prompt.reply(1, "PIN:42\n");
    EXPECT_EQ(*promptPINMac("A", "B", "C", "local"), "42");

    useTools({cwd.file("missing/native-prompt")});
    zenity.reply(1, "\u3000 9876\u00A0\n");
    zenity.reply(2, "", 1);  // the user pressed "Hủy"
    zenity.reply(3, "");     // no answer at all
    EXPECT_EQ(*promptPINMac(kTrickyCompany, "01_02\\", "C", "local"), "9876");
    EXPECT_EQ(promptPINMac("A", "B", "C", "local").error().text(), "Người dùng đã hủy nhập PIN");
    EXPECT_EQ(promptPINMac("A", "B", "C", "local").error().text(), "Không lấy được mã PIN");
    EXPECT_EQ(planted.runs(), 0);
    EXPECT_EQ(zenity.args(1), pinDialogArgs(kTrickyCompany, "01_02\\"));
    EXPECT_EQ(zenity.args(1)[3],
              "--text=Nhập mã PIN Token cho CÔNG TY \"Ánh Dương\" \\\\ <b>&amp;</b> --alert "
              "--title x__y 'Đồng Nai' (01__02\\\\):");

    showErrorDialogMacSync("Sai <mã>", "a & b");
    EXPECT_EQ(zenity.args(4), (std::vector<std::string>{"--error", "--title=QuillaSign",
                                                        "--text=<b>Sai &lt;mã&gt;</b>\n\na &amp; b",
                                                        "--ok-label=Đóng"}));
}

TEST_F(PinPromptTest, WrongPinThenRight) {
    prompt.reply(1, "PIN:1111\n");
    prompt.reply(2, "CANCELLED\n");  // the "Sai mã PIN" alert
    prompt.reply(3, "PIN:2222\n");
    std::vector<std::string> pins;
    Status s = signRun(&pins, [](const std::string& pin) -> Status {
        if (pin == "2222") {
            return {};
        }
        return fail("C_Login failed: CKR_PIN_INCORRECT (0xA0)");
    });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(pins, (std::vector<std::string>{"1111", "2222"}));
    ASSERT_EQ(prompt.runs(), 3);
    EXPECT_EQ(prompt.args(2), (std::vector<std::string>{"--alert", "--title", "Sai mã PIN",
                                                        "--message", kWrongPIN}));
    EXPECT_EQ(prompt.args(3)[0], "--company");
    SignActivity a = currentSignActivity();
    EXPECT_FALSE(a.Active);
    EXPECT_EQ(a.Phase, "success");
    EXPECT_EQ(tokenInteractions.load(), 0);
}

// A local token's failure carries its return value: the retry follows the
// number, not what the text happens to contain.
TEST_F(PinPromptTest, TheReturnValueDecidesTheRetry) {
    prompt.reply(1, "PIN:1111\n");
    prompt.reply(2, "CANCELLED\n");  // the "Sai mã PIN" alert
    prompt.reply(3, "PIN:2222\n");
    std::vector<std::string> pins;
    Status s = signRun(&pins, [](const std::string& pin) -> Status {
        if (pin == "1111") {
            return fail(Error("login refused").withCode("pkcs11", 0xA0));
        }
        return fail(Error("pkcs11: 0x30: CKR_DEVICE_ERROR (reader 0xA0)").withCode("pkcs11", 0x30));
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(pins, (std::vector<std::string>{"1111", "2222"}));
    EXPECT_EQ(prompt.args(2)[0], "--alert");
    EXPECT_EQ(s.error().text(), "Lỗi ký số: pkcs11: 0x30: CKR_DEVICE_ERROR (reader 0xA0)");
    EXPECT_EQ(prompt.runs(), 3);  // no alert and no prompt after the device error
}

TEST_F(PinPromptTest, ThreeWrongPinsEndWithTheWrongPinMessage) {
    for (int n = 1; n <= 5; ++n) {
        prompt.reply(n, n % 2 ? "PIN:0000\n" : "CANCELLED\n");
    }
    std::vector<std::string> pins;
    Status s = signRun(&pins, [](const std::string&) -> Status {
        return fail("C_Login failed: CKR_PIN_INCORRECT");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kWrongPIN);  // the raw text is dropped
    EXPECT_EQ(pins.size(), 3u);
    EXPECT_EQ(prompt.runs(), 5);  // three windows, two alerts, no third alert
    EXPECT_EQ(prompt.args(4)[0], "--alert");
    SignActivity a = currentSignActivity();
    EXPECT_EQ(a.Phase, "error");
    EXPECT_EQ(a.Message, kWrongPIN);
}

TEST_F(PinPromptTest, LockedTokenEndsAtOnce) {
    prompt.reply(1, "PIN:1\n");
    std::vector<std::string> pins;
    Status s = signRun(&pins, [](const std::string&) -> Status {
        return fail("C_Login failed: CKR_PIN_INCORRECT then CKR_PIN_LOCKED (0xA4)");
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("USB Token của bạn đã bị KHÓA MÃ PIN"));
    EXPECT_EQ(prompt.runs(), 1);
    EXPECT_EQ(translatePKCS11Error(s).code, "02");
}

TEST_F(PinPromptTest, CancelAndEmptyPinAreACancel) {
    prompt.reply(1, "CANCELLED\n");
    prompt.reply(2, "");
    std::vector<std::string> pins;
    for (int i = 0; i < 2; ++i) {
        Status s = signRun(&pins, [](const std::string&) -> Status { return {}; });
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "Người dùng đã hủy nhập mã PIN.");
    }
    EXPECT_TRUE(pins.empty());
    EXPECT_EQ(currentSignActivity().Message, "Người dùng đã hủy nhập mã PIN.");
    EXPECT_EQ(tokenInteractions.load(), 0);
}

TEST_F(PinPromptTest, SecondRequestWhileTheGateIsHeldIsRefusedAtOnce) {
    std::string started = prompt.fifo("started.1");
    std::string block = prompt.fifo("block.1");
    prompt.reply(1, "PIN:77\n");
    std::vector<std::string> pins;
    Status first;
    std::thread runner(
        [&] { first = signRun(&pins, [](const std::string&) -> Status { return {}; }); });
    // Opening the FIFO returns once the fake prompt is up, showing its window.
    {
        int fd = ::open(started.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[16];
        (void)!::read(fd, buf, sizeof buf);
        ::close(fd);
    }
    EXPECT_EQ(tokenInteractions.load(), 1);

    std::vector<std::string> otherPins;
    Status second = signRun(&otherPins, [](const std::string&) -> Status { return {}; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Đang có yêu cầu ký khác; vui lòng chờ yêu cầu đó kết thúc");
    EXPECT_TRUE(otherPins.empty());
    SignActivity during = currentSignActivity();
    EXPECT_TRUE(during.Active);
    EXPECT_EQ(during.Phase, "pin");
    EXPECT_EQ(tokenInteractions.load(), 1);

    writeFile(block, "go\n");
    runner.join();
    EXPECT_TRUE(first);
    EXPECT_EQ(pins, (std::vector<std::string>{"77"}));
    EXPECT_EQ(prompt.runs(), 1);
    EXPECT_EQ(currentSignActivity().Phase, "success");
    // The gate is free again.
    prompt.reply(2, "PIN:78\n");
    EXPECT_TRUE(signRun(&pins, [](const std::string&) -> Status { return {}; }));
}

TEST_F(PinPromptTest, NoCertificateAlertIsThrottledAndRunsOnItsOwn) {
    std::string block = prompt.fifo("block.1");
    showNoCertificateAlertMac("lấy thông tin chứng thư số");
    showNoCertificateAlertMac("");  // within 3 seconds: not shown
    // The first alert is still open (blocked), yet the calls have returned.
    writeFile(block, "close\n");
    waitForDetachedAlerts();
    ASSERT_EQ(prompt.runs(), 1);
    EXPECT_EQ(prompt.args(1),
              (std::vector<std::string>{
                  "--alert", "--title", "Không tìm thấy chứng thư số", "--message",
                  "Không thể thực hiện lấy thông tin chứng thư số do không tìm thấy chứng thư số "
                  "nào.\n\n• Vui lòng cắm USB Token vào máy tính.\n• Hoặc đăng nhập tài khoản "
                  "QuillaSign để ký từ xa qua Cloud."}));
}

// At exit an alert still open is closed and its thread joined: the program
// ends at once, and no alert window outlives it (nothing is left behind to
// use what the program has already torn down).
TEST(AlertsAtExit, AnOpenAlertIsClosedWhenTheProgramEnds) {
    StandIn window("native-prompt");
    std::string block = window.fifo("block.1");
    window.fifo("started.1");
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ChildOptions o;
    o.program = self;
    o.args = {"--gtest_filter=AlertsAtExit.ShowsAnAlertAndEnds"};
    o.env = test::environmentWith({{"QUILLA_TEST_ALERT_WINDOW", window.path()}});
    o.err = Stream::Inherit;
    o.workingDir = "/";
    auto helper = ChildProcess::start(o);
    ASSERT_TRUE(helper) << helper.error().text();
    ExitStatus status = helper->wait(std::chrono::steady_clock::now() + test::testTime(30s));
    EXPECT_FALSE(status.killedAtDeadline);
    EXPECT_EQ(status.code, 0) << status.text();
    EXPECT_EQ(window.runs(), 1);
    // The window no longer waits on its FIFO: no one has it open to read.
    int fd = ::open(block.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    EXPECT_LT(fd, 0) << "the alert window outlived the program";
    EXPECT_EQ(err, ENXIO);
    if (fd >= 0) {
        (void)!::write(fd, "close\n", 6);  // lets the window left behind end
        ::close(fd);
    }
}

// Run by the case above in a program of its own: an alert that stays open,
// then the program ends.
TEST(AlertsAtExit, ShowsAnAlertAndEnds) {
    const char* window = std::getenv("QUILLA_TEST_ALERT_WINDOW");
    if (window == nullptr) {
        GTEST_SKIP() << "started by AlertsAtExit.AnOpenAlertIsClosedWhenTheProgramEnds";
    }
    setPromptToolsForTesting(PromptTools{{window}, window});
    showErrorDialogMac("Lỗi", "Cửa sổ vẫn mở khi chương trình kết thúc");
    // The window has started once it says so through its FIFO; it then waits.
    std::string folder = std::filesystem::path(window).parent_path();
    EXPECT_EQ(readFile(folder + "/started.1"), "started\n");
}

}  // namespace
}  // namespace quilla
