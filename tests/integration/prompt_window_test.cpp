// The real native-prompt window under a private Xvfb server, driven with
// xdotool: typed PINs, Return, Escape, the eye toggle, the empty confirmation,
// the buttons, and the key pixels of each look.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <thread>

#include "bridges/pin_prompt.hpp"
#include "platform/prompt_tools.hpp"
#include "support/child_process.hpp"
#include "support/helpers.hpp"
#include "support/xvfb.hpp"

namespace quilla {
namespace {

using test::Pixel;
using test::Screenshot;

// This size feeds both the Xvfb servers and the centring arithmetic below, so the sampled points
// stay on the window only while the two agree.
constexpr int kScreenW = 1024, kScreenH = 768;

// A window of w x h centred on the screen; points are given from the window's
// bottom-left corner, as the layout is written, and name the pixel above them.
struct WindowFrame {
    // For the 620 x 430 PIN window on the 1024 x 768 screen, left() is 202 and top() is 169.
    // Screen rows count downwards, so yUp 0 is the window's last row, 169 + 430 - 0 - 1 = 598, and
    // yUp 429 is its first, 169. Without the - 1, yUp 0 would name the row just below the window.
    int w, h;
    int left() const { return (kScreenW - w) / 2; }
    int top() const { return (kScreenH - h) / 2; }
    int sx(int x) const { return left() + x; }
    int sy(int yUp) const { return top() + h - yUp - 1; }
};
constexpr WindowFrame kPin{620, 430};
constexpr WindowFrame kAlert{460, 220};

// Each channel is compared on its own and the bound is inclusive: with the default of 4, 236
// matches 232 to 240.
bool near(Pixel p, Pixel want, int tolerance = 4) {
    return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
}

std::string show(Pixel p) {
    return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}

const Pixel kCard{236, 236, 236};       // the light look's window background
const Pixel kAccent{0, 122, 255};       // document badge and primary button
const Pixel kOrange{242, 140, 13};      // warning badge
// This blue is not kAccent: kAccent at 0.55 over white would give about (115, 182, 255), too far
// off in red even for the tolerance of 8 used with this colour.
const Pixel kPinBorder{133, 183, 248};  // blue at 0.55 over the white PIN box
const Pixel kRed{255, 59, 48};

class PromptWindowTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without a display.
    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_FAIL() << "Xvfb did not start";
        }
    }

    // Returns void because the ASSERT_ macros require it. A test may call this again to open
    // another window: emplace() then replaces the earlier child, which the tests have already run
    // to its end with finish().
    void start(std::vector<std::string> args, const std::string& theme = "Adwaita",
               bool debugMessages = false) {
        ChildOptions o;
        o.program = test::binPath("native-prompt");
        o.args = std::move(args);
        o.out = Stream::Pipe;
        o.err = Stream::Inherit;
        // The theme is fixed and the configuration directory is a temporary one, so the settings
        // of the user running the tests do not shift the colours being compared.
        std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()},
                                               {"GTK_THEME", theme},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"XDG_CONFIG_HOME", config.path()}};
        if (debugMessages) {
            // GLib prints debug messages on standard output unless told otherwise.
            env["G_MESSAGES_DEBUG"] = "all";
        }
        o.env = test::environmentWith(env);
        auto c = ChildProcess::start(o);
        ASSERT_TRUE(c) << c.error().text();
        child.emplace(std::move(*c));
        // A window that exists may not have been painted yet, which is why the tests go on to wait
        // for a known pixel before they sample or type.
        ASSERT_TRUE(xvfb.waitForWindow("QuillaSign"));
    }

    // The whole standard output and the exit status once the program ends.
    std::pair<std::string, ExitStatus> finish() {
        // One deadline covers both steps: time spent reading is taken from the 20 seconds left for
        // the exit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The output is read before waiting for the exit, so the child cannot get stuck writing to
        // a full pipe. At most 64 KiB is accepted.
        auto out = readAllLimited(child->stdoutPipe().get(), 1 << 16, deadline);
        ExitStatus st = child->wait(deadline);
        // A failed read becomes text that matches none of the expected outputs, so the caller's
        // comparison fails and shows it.
        return {out ? *out : "<read failed>", st};
    }

    // Polls the screen until `ready` accepts it and returns that same screenshot, so later checks
    // look at the state that was waited for. On a timeout the failure is recorded without ending
    // the test, and the caller gets the last screen, or an empty Screenshot if none could be
    // taken.
    Screenshot waitFor(const std::function<bool(const Screenshot&)>& ready,
                       const std::string& what) {
        auto shot = xvfb.waitForScreen(ready);
        if (!shot) {
            auto last = xvfb.screenshot();
            if (last) {
                last->savePng(config.file("failed.png"));
            }
            ADD_FAILURE() << "screen never showed " << what;
            return last.value_or(Screenshot{});
        }
        return *shot;
    }

    Screenshot waitForPinWindow() {
        return waitFor(
            [](const Screenshot& s) { return near(s.at(kPin.sx(46), kPin.sy(290)), kAccent); },
            "the PIN window");
    }

    bool key(const std::string& k) { return xdotool({"key", "--clearmodifiers", k}); }
    bool type(const std::string& text) { return xdotool({"type", "--delay", "30", text}); }
    // The pointer stays where it clicked, so whatever lies under it remains hovered afterwards.
    bool click(const WindowFrame& f, int x, int yUp) {
        return xdotool(
            {"mousemove", std::to_string(f.sx(x)), std::to_string(f.sy(yUp)), "click", "1"});
    }
    bool xdotool(const std::vector<std::string>& args) { return xvfb.xdotool(args); }

    // Members are destroyed in reverse order, so the child goes first, while its display and
    // configuration directory still exist.
    test::XvfbServer xvfb{kScreenW, kScreenH};
    test::TempDir config;
    std::optional<ChildProcess> child;
};

TEST_F(PromptWindowTest, TypedPinAndReturnPrintOneTrimmedLine) {
    // The company value holds quotes, markup and the text --alert. It has to stay one plain value:
    // if --alert were taken as an option, the PIN window would not appear. Debug messages are on,
    // so the exact comparison below also shows that none of them reach standard output.
    start({"--company", "CÔNG TY \"Ánh\" <b>x</b> --alert", "--tax-code", "0101", "--invoice-id",
           "Ký tài liệu XML", "--sign-mode", "local"},
          "Adwaita", true);
    waitForPinWindow();
    // Only the outer blanks are trimmed; the one between 12 and 34 is part of the PIN.
    ASSERT_TRUE(type(" 12 34 "));
    // A second Return after the first must not add a line.
    ASSERT_TRUE(xdotool({"key", "Return", "Return"}));
    auto [out, st] = finish();
    EXPECT_EQ(out, "PIN:12 34\n");
    EXPECT_EQ(st.code, 0);
}

TEST_F(PromptWindowTest, EscapeDoesNotCancelButTheButtonsDo) {
    start({});
    waitForPinWindow();
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(type("5"));
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, "PIN:5\n");  // Escape left the window open

    start({});
    waitForPinWindow();
    // Text already typed must not show up in the output of a cancelled prompt.
    ASSERT_TRUE(type("99"));
    // Button positions are written as corner plus half the size: (364 + 52, 64 + 19) is the point
    // (416, 83), which is (618, 515) on the screen.
    ASSERT_TRUE(click(kPin, 364 + 52, 64 + 19));  // "Hủy bỏ"
    std::tie(out, st) = finish();
    EXPECT_EQ(out, "CANCELLED\n");
    // Cancelling also exits with 0, so only the printed line tells it from a PIN.
    EXPECT_EQ(st.code, 0);

    start({});
    waitForPinWindow();
    ASSERT_TRUE(click(kPin, 574 + 12, 384 + 6 + 12));  // the header's close button
    std::tie(out, st) = finish();
    EXPECT_EQ(out, "CANCELLED\n");
}

TEST_F(PromptWindowTest, EyeToggleKeepsTheTextAndTheFocus) {
    // A pixel on the eye's slash: the eye button's icon at (5, 15) of its 20 x 20.
    const int slashX = 558 + 3 + 5, slashY = 129 + 3 + 15;
    start({});
    Screenshot first = waitForPinWindow();
    // The red channel alone tells the states apart: above 220 is the light background, below 200
    // the dark slash. Values between count as neither, so a half-drawn frame satisfies neither
    // wait.
    EXPECT_GT(first.at(kPin.sx(slashX), kPin.sy(slashY)).r, 220) << "the eye starts open";
    ASSERT_TRUE(type("12"));
    ASSERT_TRUE(click(kPin, 558 + 13, 129 + 13));
    waitFor([&](const Screenshot& s) { return s.at(kPin.sx(slashX), kPin.sy(slashY)).r < 200; },
            "the slashed eye");
    ASSERT_TRUE(type("3"));  // the focus followed the visible field
    ASSERT_TRUE(click(kPin, 558 + 13, 129 + 13));
    waitFor([&](const Screenshot& s) { return s.at(kPin.sx(slashX), kPin.sy(slashY)).r > 220; },
            "the open eye");
    ASSERT_TRUE(type("4"));
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    // All four digits in order show that neither toggle dropped text, moved the insertion point or
    // took the focus.
    EXPECT_EQ(out, "PIN:1234\n");
}

TEST_F(PromptWindowTest, EmptyConfirmTurnsTheBorderRedUntilTheNextEdit) {
    const int bx = 24 + 286, by = 163;  // the middle of the PIN box's top border
    start({});
    Screenshot shot = waitForPinWindow();
    EXPECT_TRUE(near(shot.at(kPin.sx(bx), kPin.sy(by)), kPinBorder, 8))
        << show(shot.at(kPin.sx(bx), kPin.sy(by)));
    ASSERT_TRUE(type("   "));                     // blanks only count as empty
    ASSERT_TRUE(click(kPin, 480 + 58, 64 + 19));  // "Xác nhận Ký"
    waitFor([&](const Screenshot& s) { return near(s.at(kPin.sx(bx), kPin.sy(by)), kRed, 8); },
            "the red border");
    ASSERT_TRUE(type("7"));
    waitFor(
        [&](const Screenshot& s) { return near(s.at(kPin.sx(bx), kPin.sy(by)), kPinBorder, 8); },
        "the blue border again");
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, "PIN:7\n");  // the blanks were selected and replaced
}

TEST_F(PromptWindowTest, LocalAndOnlineLooksKeyPixels) {
    struct Look {
        std::string mode;
        Pixel dot;
        bool green;
    };
    for (const Look& look :
         {Look{"local", {74, 222, 128}, true}, Look{"online", {56, 189, 247}, false}}) {
        // The previous round leaves the pointer on the cancel button, and the new window opens in
        // the same place. Without this move the button would start hovered and fail its check at
        // rest.
        ASSERT_TRUE(xdotool({"mousemove", "0", "0"}));
        start({"--sign-mode", look.mode});
        Screenshot s = waitForPinWindow();
        EXPECT_TRUE(near(s.at(kPin.sx(300), kPin.sy(40)), kCard)) << look.mode;
        EXPECT_FALSE(near(s.at(kPin.sx(1), kPin.sy(428)), kCard)) << "rounded corner";
        EXPECT_TRUE(near(s.at(kPin.sx(24 + 185), kPin.sy(340 + 15)), look.dot))
            << look.mode << show(s.at(kPin.sx(24 + 185), kPin.sy(340 + 15)));
        // The pill is a tint, so its channels are compared with each other instead of with an
        // exact colour.
        Pixel pill = s.at(kPin.sx(34), kPin.sy(355));
        if (look.green) {
            EXPECT_TRUE(pill.g > pill.r + 10 && pill.g > pill.b + 5) << show(pill);
        } else {
            EXPECT_TRUE(pill.b > pill.r + 15 && pill.b > pill.g + 5) << show(pill);
        }
        EXPECT_TRUE(near(s.at(kPin.sx(24 + 12 + 4), kPin.sy(120 + 13 + 3)), {115, 115, 115}))
            << "lock body " << show(s.at(kPin.sx(40), kPin.sy(136)));
        EXPECT_TRUE(near(s.at(kPin.sx(484), kPin.sy(83)), kAccent)) << "confirm button";
        // Black at 0.04 over the card gives 236 x 0.96 = 227, and at 0.08 it gives 236 x 0.92 =
        // 217. The ten steps between them exceed twice the tolerance of 4, so no pixel passes for
        // both states.
        EXPECT_TRUE(near(s.at(kPin.sx(368), kPin.sy(83)), {227, 227, 227}))
            << "cancel button at rest " << show(s.at(kPin.sx(368), kPin.sy(83)));
        // Hovering darkens the secondary button (black at 0.08 instead of 0.04).
        ASSERT_TRUE(
            xdotool({"mousemove", std::to_string(kPin.sx(400)), std::to_string(kPin.sy(70))}));
        waitFor(
            [](const Screenshot& sh) {
                return near(sh.at(kPin.sx(368), kPin.sy(83)), {217, 217, 217});
            },
            "the hovered cancel button");
        ASSERT_TRUE(key("Return"));  // empty: stays open
        ASSERT_TRUE(click(kPin, 364 + 52, 64 + 19));
        EXPECT_EQ(finish().first, "CANCELLED\n");
    }
}

TEST_F(PromptWindowTest, DarkLookKeyPixels) {
    start({"--sign-mode", "online"}, "Adwaita:dark");
    // The badge keeps its accent colour in the dark look, so the same wait serves both.
    Screenshot s = waitForPinWindow();
    // This background shows through the PIN box checked next: for red, 0.06 x 255 x 0.7 + 50 x 0.3
    // is about 26.
    EXPECT_TRUE(near(s.at(kPin.sx(300), kPin.sy(40)), {50, 50, 50})) << "dark window background";
    // The PIN box: sRGB 0.06, 0.09, 0.16 at 0.7 over the dark background.
    EXPECT_TRUE(near(s.at(kPin.sx(300), kPin.sy(142)), {26, 31, 44}))
        << show(s.at(kPin.sx(300), kPin.sy(142)));
    EXPECT_TRUE(near(s.at(kPin.sx(484), kPin.sy(83)), kAccent)) << "confirm button";
    // The lock in the dark icon grey (0.65).
    EXPECT_TRUE(near(s.at(kPin.sx(40), kPin.sy(136)), {166, 166, 166}));
    ASSERT_TRUE(click(kPin, 364 + 52, 64 + 19));
    EXPECT_EQ(finish().first, "CANCELLED\n");
}

TEST_F(PromptWindowTest, AlertLooksAndReturnOrButtonCancel) {
    // The message carries markup characters and a backslash followed by n, not a line break.
    start({"--alert", "--title", "Sai mã PIN", "--message", "Mã PIN <không> chính xác & \\n"});
    Screenshot s = waitFor(
        [](const Screenshot& sh) { return near(sh.at(kAlert.sx(46), kAlert.sy(160)), kOrange); },
        "the alert");
    EXPECT_TRUE(near(s.at(kAlert.sx(24 + 10 + 12), kAlert.sy(156 + 10 + 17)), {255, 255, 255}))
        << "warning triangle";
    // The mark shows the badge's orange inside the white triangle, so this point differs from the
    // one checked just before.
    EXPECT_TRUE(near(s.at(kAlert.sx(24 + 10 + 11), kAlert.sy(156 + 10 + 11)), kOrange, 8))
        << "exclamation mark";
    EXPECT_TRUE(near(s.at(kAlert.sx(334), kAlert.sy(38)), kAccent)) << "button";
    EXPECT_TRUE(near(s.at(kAlert.sx(200), kAlert.sy(40)), kCard));
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, "CANCELLED\n");
    EXPECT_EQ(st.code, 0);

    // Without a title or message the alert must still open.
    start({"--alert"});
    waitFor(
        [](const Screenshot& sh) { return near(sh.at(kAlert.sx(46), kAlert.sy(160)), kOrange); },
        "the alert");
    ASSERT_TRUE(click(kAlert, 330 + 53, 20 + 18));
    EXPECT_EQ(finish().first, "CANCELLED\n");
}

TEST(PromptWindowNoDisplay, FailsClearlyOnStandardError) {
    // No server answers on this display number, and the empty WAYLAND_DISPLAY keeps the program
    // from finding a Wayland session instead.
    auto r = test::runCommand({test::binPath("native-prompt"), "--alert"}, "",
                              {{"DISPLAY", ":99999"}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_NE(r.exitCode, 0);
    // A caller reads the answer from standard output, so a failure must not leave anything there
    // that looks like one.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("native-prompt: cannot open the display"), std::string::npos) << r.err;
}

// The fallback dialog: the real zenity receives the values and answers the PIN.
TEST(PromptZenityFallback, RealDialogAnswersThePin) {
    test::XvfbServer xvfb(kScreenW, kScreenH);
    ASSERT_TRUE(xvfb.ok());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Only the zenity path is set, which leads the prompt to the fallback dialog. The override is
    // global to the process, hence the reset to nullopt below.
    setPromptToolsForTesting(PromptTools{{}, "/usr/bin/zenity"});
    Result<std::string> pin = fail("not run");
    // The call blocks until the dialog is answered, so it runs on its own thread while this one
    // plays the user.
    std::thread dialog([&] {
        pin = promptPINMac("CÔNG TY \"A_B\" \\ <b>&</b> --help", "--title=x", "p", "local");
    });
    ASSERT_TRUE(xvfb.waitForWindow("QuillaSign - Nhập mã PIN"));
    // The dialog takes the keyboard once it is mapped; type into it and confirm.
    ASSERT_TRUE(xvfb.xdotool({"type", "--delay", "30", "2468"}));
    ASSERT_TRUE(xvfb.xdotool({"key", "Return"}));
    // The join also makes `pin` readable here, as the other thread writes it without a lock.
    dialog.join();
    setPromptToolsForTesting(std::nullopt);
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(*pin, "2468");
}

}  // namespace
}  // namespace quilla
