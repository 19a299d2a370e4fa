// The real native-prompt window under a private Xvfb server, driven with
// xdotool: typed PINs, Return, Escape, the eye toggle, the empty confirmation,
// the buttons, and the key pixels of each look.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "bridges/common/pin_prompt.hpp"
#include "platform/child_process.hpp"
#include "platform/prompt_tools.hpp"
#include "support/helpers.hpp"
#include "support/xvfb.hpp"

namespace quilla {
namespace {

using test::Pixel;
using test::Screenshot;

constexpr int kScreenW = 1024, kScreenH = 768;

// A window of w x h centred on the screen; points are given from the window's
// bottom-left corner, as the layout is written, and name the pixel above them.
struct WindowFrame {
    int w, h;
    int left() const { return (kScreenW - w) / 2; }
    int top() const { return (kScreenH - h) / 2; }
    int sx(int x) const { return left() + x; }
    int sy(int yUp) const { return top() + h - yUp - 1; }
};
constexpr WindowFrame kPin{620, 430};
constexpr WindowFrame kAlert{460, 220};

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
const Pixel kPinBorder{133, 183, 248};  // blue at 0.55 over the white PIN box
const Pixel kRed{255, 59, 48};

class PromptWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_FAIL() << "Xvfb did not start";
        }
        // A steady text cursor, so that pictures of a field depend on its text only.
        std::filesystem::create_directories(config.file("gtk-3.0"));
        test::writeFile(config.file("gtk-3.0/settings.ini"),
                        "[Settings]\ngtk-cursor-blink=false\n");
    }

    void start(std::vector<std::string> args, const std::string& theme = "Adwaita",
               bool debugMessages = false) {
        ChildOptions o;
        o.program = test::binPath("native-prompt");
        o.args = std::move(args);
        o.out = Stream::Pipe;
        o.err = Stream::Inherit;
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
        ASSERT_TRUE(xvfb.waitForWindow("QuillaSign"));
    }

    // The whole standard output and the exit status once the program ends.
    std::pair<std::string, ExitStatus> finish() {
        auto deadline = test::testDeadline(std::chrono::seconds(20));
        auto out = readAllLimited(child->stdoutPipe().get(), 1 << 16, deadline);
        ExitStatus st = child->wait(deadline);
        return {out ? *out : "<read failed>", st};
    }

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
    bool click(const WindowFrame& f, int x, int yUp) {
        return xdotool(
            {"mousemove", std::to_string(f.sx(x)), std::to_string(f.sy(yUp)), "click", "1"});
    }
    bool xdotool(const std::vector<std::string>& args) { return xvfb.xdotool(args); }

    test::XvfbServer xvfb{kScreenW, kScreenH};
    test::TempDir config;
    std::optional<ChildProcess> child;
};

// A window can close between the search that finds it and the request to
// close it (a dialog answering on its own): Xlib's default for the error that
// follows ends the whole test program.
TEST(XvfbServerTest, AskingAWindowThatIsGoneToCloseIsNoError) {
    test::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    EXPECT_FALSE(xvfb.closeWindowById(0x3fffff));
    EXPECT_FALSE(xvfb.closeWindow("No such window"));
}

TEST_F(PromptWindowTest, TypedPinAndReturnPrintOneTrimmedLine) {
    start({"--company", "CÔNG TY \"Ánh\" <b>x</b> --alert", "--tax-code", "0101", "--invoice-id",
           "Ký tài liệu XML", "--sign-mode", "local"},
          "Adwaita", true);
    waitForPinWindow();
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
    ASSERT_TRUE(type("99"));
    ASSERT_TRUE(click(kPin, 364 + 52, 64 + 19));  // "Hủy bỏ"
    std::tie(out, st) = finish();
    EXPECT_EQ(out, "CANCELLED\n");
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
    EXPECT_EQ(out, "PIN:1234\n");
}

// What a PIN looks like in the PIN field: masked, shown by the eye, and masked again.
struct PinFieldPictures {
    std::vector<uint8_t> masked, shown, maskedAgain;
};

// The masked field gives nothing of the PIN away: two PINs of the same length
// look the same, also after the eye showed them (and then they differ).
TEST_F(PromptWindowTest, MaskedPinLooksTheSameForEveryPinOfItsLength) {
    // The PIN fields' frame: (48, 9, 480, 26) inside the PIN box at (24, 120).
    const int fx = kPin.sx(24 + 48), fy = kPin.sy(120 + 9 + 26 - 1), fw = 480, fh = 26;
    const int eyeX = 24 + 534 + 13, eyeY = 120 + 9 + 13;
    const int slashX = 558 + 3 + 5, slashY = 129 + 3 + 15;
    auto settled = [&](const std::function<bool(const std::vector<uint8_t>&)>& ready,
                       const std::string& what) {
        auto pixels = xvfb.waitForSettledRegion(fx, fy, fw, fh, ready);
        if (!pixels) {
            ADD_FAILURE() << "the PIN field never settled on " << what;
            return std::vector<uint8_t>{};
        }
        return *pixels;
    };
    auto any = [](const std::vector<uint8_t>&) { return true; };
    auto pictures = [&](const std::string& mode, const std::string& theme, const std::string& pin) {
        PinFieldPictures p;
        start({"--sign-mode", mode}, theme);
        const Pixel openEye = waitForPinWindow().at(kPin.sx(slashX), kPin.sy(slashY));
        std::vector<uint8_t> empty = settled(any, "the empty field");
        // The placeholder shows in the empty field, although it has the focus.
        size_t inked = 0;
        for (size_t i = 0; i + 2 < empty.size(); i += 3) {
            inked += std::abs(empty[i] - empty[0]) > 40 ? 1 : 0;
        }
        EXPECT_GT(inked, 200u) << "no placeholder in the empty field";
        EXPECT_TRUE(type(pin));
        p.masked =
            settled([&](const std::vector<uint8_t>& px) { return px != empty; }, "the typed PIN");
        EXPECT_TRUE(click(kPin, eyeX, eyeY));
        waitFor(
            [&](const Screenshot& s) {
                return !near(s.at(kPin.sx(slashX), kPin.sy(slashY)), openEye, 40);
            },
            "the slashed eye");
        p.shown = settled(any, "the shown PIN");
        EXPECT_TRUE(click(kPin, eyeX, eyeY));
        waitFor(
            [&](const Screenshot& s) {
                return near(s.at(kPin.sx(slashX), kPin.sy(slashY)), openEye, 8);
            },
            "the open eye");
        p.maskedAgain = settled(any, "the masked PIN");
        EXPECT_TRUE(key("Return"));
        EXPECT_EQ(finish().first, "PIN:" + pin + "\n");
        return p;
    };
    struct Look {
        std::string mode, theme;
    };
    for (const Look& look : {Look{"local", "Adwaita"}, Look{"online", "Adwaita:dark"}}) {
        SCOPED_TRACE(look.mode + " " + look.theme);
        PinFieldPictures wide = pictures(look.mode, look.theme, "WMWMWMWM");
        PinFieldPictures narrow = pictures(look.mode, look.theme, "il1.il1.");
        EXPECT_TRUE(wide.masked == narrow.masked) << "the typed letters show through the mask";
        EXPECT_TRUE(wide.shown != narrow.shown) << "the eye shows the letters";
        EXPECT_TRUE(wide.shown != wide.masked);
        EXPECT_TRUE(wide.maskedAgain == narrow.maskedAgain) << "masked again after the eye";
        EXPECT_TRUE(wide.maskedAgain == wide.masked);
    }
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
        ASSERT_TRUE(xdotool({"mousemove", "0", "0"}));
        start({"--sign-mode", look.mode});
        Screenshot s = waitForPinWindow();
        EXPECT_TRUE(near(s.at(kPin.sx(300), kPin.sy(40)), kCard)) << look.mode;
        EXPECT_FALSE(near(s.at(kPin.sx(1), kPin.sy(428)), kCard)) << "rounded corner";
        EXPECT_TRUE(near(s.at(kPin.sx(24 + 185), kPin.sy(340 + 15)), look.dot))
            << look.mode << show(s.at(kPin.sx(24 + 185), kPin.sy(340 + 15)));
        Pixel pill = s.at(kPin.sx(34), kPin.sy(355));
        if (look.green) {
            EXPECT_TRUE(pill.g > pill.r + 10 && pill.g > pill.b + 5) << show(pill);
        } else {
            EXPECT_TRUE(pill.b > pill.r + 15 && pill.b > pill.g + 5) << show(pill);
        }
        EXPECT_TRUE(near(s.at(kPin.sx(24 + 12 + 4), kPin.sy(120 + 13 + 3)), {115, 115, 115}))
            << "lock body " << show(s.at(kPin.sx(40), kPin.sy(136)));
        EXPECT_TRUE(near(s.at(kPin.sx(484), kPin.sy(83)), kAccent)) << "confirm button";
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
    Screenshot s = waitForPinWindow();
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
    start({"--alert", "--title", "Sai mã PIN", "--message", "Mã PIN <không> chính xác & \\n"});
    Screenshot s = waitFor(
        [](const Screenshot& sh) { return near(sh.at(kAlert.sx(46), kAlert.sy(160)), kOrange); },
        "the alert");
    EXPECT_TRUE(near(s.at(kAlert.sx(24 + 10 + 12), kAlert.sy(156 + 10 + 17)), {255, 255, 255}))
        << "warning triangle";
    EXPECT_TRUE(near(s.at(kAlert.sx(24 + 10 + 11), kAlert.sy(156 + 10 + 11)), kOrange, 8))
        << "exclamation mark";
    EXPECT_TRUE(near(s.at(kAlert.sx(334), kAlert.sy(38)), kAccent)) << "button";
    EXPECT_TRUE(near(s.at(kAlert.sx(200), kAlert.sy(40)), kCard));
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, "CANCELLED\n");
    EXPECT_EQ(st.code, 0);

    start({"--alert"});
    waitFor(
        [](const Screenshot& sh) { return near(sh.at(kAlert.sx(46), kAlert.sy(160)), kOrange); },
        "the alert");
    ASSERT_TRUE(click(kAlert, 330 + 53, 20 + 18));
    EXPECT_EQ(finish().first, "CANCELLED\n");
}

// One-line labels keep to one line: a text too wide for its box is cut at the
// box's edge (or ends in an ellipsis), and a line break inside it starts no
// second line; nothing of a second line shows at the bottom of the box (the
// texts have no descenders, which would reach there).
TEST_F(PromptWindowTest, OneLineLabelsNeverShowASecondLine) {
    // True when the rows of a box's bottom `rows` points show its background only.
    auto blankBottom = [](const Screenshot& s, const WindowFrame& f, int x, int yUp, int width,
                          int rows, Pixel background) {
        for (int y = yUp; y < yUp + rows; ++y) {
            for (int dx = 0; dx < width; ++dx) {
                if (!near(s.at(f.sx(x + dx), f.sy(y)), background, 6)) {
                    return false;
                }
            }
        }
        return true;
    };
    start({"--alert", "--title", "HÃY KIỂM TRA LẠI MÃ PIN CỦA USB TOKEN TRƯỚC KHI KÝ TÀI LIỆU",
           "--message", "x"});
    Screenshot alert = waitFor(
        [](const Screenshot& sh) { return near(sh.at(kAlert.sx(46), kAlert.sy(160)), kOrange); },
        "the alert");
    // The title's box: (80, 172, 356, 24).
    EXPECT_TRUE(blankBottom(alert, kAlert, 80, 172, 356, 4, kCard)) << "a second title line";
    bool reachesTheEdge = false;
    for (int yUp = 176; yUp < 196; ++yUp) {
        reachesTheEdge =
            reachesTheEdge || !near(alert.at(kAlert.sx(432), kAlert.sy(yUp)), kCard, 40);
    }
    EXPECT_TRUE(reachesTheEdge) << "the title runs on to the edge of its box";
    ASSERT_TRUE(key("Return"));
    EXPECT_EQ(finish().first, "CANCELLED\n");

    start({"--company", "CÔNG TY A\nĐỨC ẤN", "--tax-code", "0101\nĐẤT", "--invoice-id",
           "HÓA ĐƠN\nẤN"});
    Screenshot pin = waitForPinWindow();
    const Pixel cardBackground = pin.at(kPin.sx(24 + 100), kPin.sy(210 + 4));
    // The values' boxes in the information card at (24, 210): company (14, 12, 196, 20),
    // tax code (234, 12, 106, 20), invoice (364, 12, 198, 20).
    EXPECT_TRUE(blankBottom(pin, kPin, 24 + 14, 210 + 12, 196, 4, cardBackground))
        << "a second company line";
    EXPECT_TRUE(blankBottom(pin, kPin, 24 + 234, 210 + 12, 106, 4, cardBackground))
        << "a second tax code line";
    EXPECT_TRUE(blankBottom(pin, kPin, 24 + 364, 210 + 12, 198, 4, cardBackground))
        << "a second invoice line";
    ASSERT_TRUE(click(kPin, 364 + 52, 64 + 19));
    EXPECT_EQ(finish().first, "CANCELLED\n");
}

TEST(PromptWindowNoDisplay, FailsClearlyOnStandardError) {
    auto r = test::runCommand({test::binPath("native-prompt"), "--alert"}, "",
                              {{"DISPLAY", ":99999"}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("native-prompt: cannot open the display"), std::string::npos) << r.err;
}

// The fallback dialog: the real zenity receives the values and answers the PIN.
TEST(PromptZenityFallback, RealDialogAnswersThePin) {
    test::XvfbServer xvfb(kScreenW, kScreenH);
    ASSERT_TRUE(xvfb.ok());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    setPromptToolsForTesting(PromptTools{{}, "/usr/bin/zenity"});
    Result<Secret> pin = fail("not run");
    std::thread dialog([&] {
        pin = promptPINMac("CÔNG TY \"A_B\" \\ <b>&</b> --help", "--title=x", "p", "local");
    });
    ASSERT_TRUE(xvfb.waitForWindow("QuillaSign - Nhập mã PIN"));
    // The dialog takes the keyboard once it is mapped; type into it and confirm.
    ASSERT_TRUE(xvfb.xdotool({"type", "--delay", "30", "2468"}));
    ASSERT_TRUE(xvfb.xdotool({"key", "Return"}));
    dialog.join();
    setPromptToolsForTesting(std::nullopt);
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(*pin, "2468");
}

}  // namespace
}  // namespace quilla
