// The real certificate picker under a private Xvfb server, driven with
// xdotool: choosing with the keys and with a double click, cancelling with the
// button, the header's close button and the window manager's close, texts
// shown literally, and clear failures without a display or with bad input;
// and the agent's run of the real picker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "bridges/common/selection.hpp"
#include "platform/child_process.hpp"
#include "platform/prompt_tools.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/xvfb.hpp"

namespace quilla {
namespace {

using test::Pixel;
using test::Screenshot;

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kW = 620, kH = 440;
const std::string kTitle = "QuillaSign - .*";  // the window's name, as a pattern
const std::string kChosen1 = "{\"index\":1,\"cancelled\":false}\n";
const std::string kCancelled = "{\"index\":0,\"cancelled\":true}\n";

// Points from the window's bottom-left corner, as the layout is written.
int sx(int x) {
    return (kScreenW - kW) / 2 + x;
}
int sy(int yUp) {
    return (kScreenH - kH) / 2 + kH - yUp - 1;
}
// The middle of row i of the list (rows of 64 points, 6 apart, from the top).
int rowY(int i) {
    return 279 - 70 * i;
}

bool near(Pixel p, Pixel want, int tolerance = 4) {
    return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
}
// A row's highlight: the accent blue over the list's card.
bool bluish(Pixel p) {
    return p.b > p.r + 10;
}

std::string pickerPath() {
    auto path = identityChooserPath();  // this test program lives in bin/, as the agent does
    return path ? *path : "";
}

std::string rowsJson(const std::vector<std::string>& subjects) {
    Json rows = Json::array();
    int n = 0;
    for (const std::string& s : subjects) {
        rows.push_back(Json{{"subject", s},
                            {"issuer", "Quilla CA"},
                            {"serial", "0A" + std::to_string(++n)},
                            {"expiry", "2031-06-30"}});
    }
    return writeJson(rows);
}

class ChooserWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_FAIL() << "Xvfb did not start";
        }
    }

    void start(const std::string& input, const std::string& theme = "Adwaita",
               bool debugMessages = false) {
        ChildOptions o;
        o.program = pickerPath();
        o.args = {"--choose-certificate"};
        o.in = Stream::Pipe;
        o.out = Stream::Pipe;
        o.err = Stream::Inherit;
        std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()},
                                               {"GTK_THEME", theme},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"XDG_CONFIG_HOME", config.path()}};
        if (debugMessages) {
            env["G_MESSAGES_DEBUG"] = "all";  // GLib prints these on standard output
        }
        o.env = test::environmentWith(env);
        auto c = ChildProcess::start(o);
        ASSERT_TRUE(c) << c.error().text();
        child.emplace(std::move(*c));
        ASSERT_TRUE(writeAll(child->stdinPipe().get(), input));
        child->stdinPipe().reset();
        ASSERT_TRUE(xvfb.waitForWindow(kTitle));
        shown = waitFor(
            [](const Screenshot& s) {
                return near(s.at(sx(46), sy(340)), {0, 122, 255});
            },
            "the picker");
    }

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

    bool xdotool(const std::vector<std::string>& args) { return xvfb.xdotool(args); }
    bool key(const std::string& k) { return xdotool({"key", "--clearmodifiers", k}); }
    bool click(int x, int yUp, int times = 1) {
        return xdotool({"mousemove", std::to_string(sx(x)), std::to_string(sy(yUp)), "click",
                        "--repeat", std::to_string(times), "--delay", "60", "1"});
    }

    test::XvfbServer xvfb{kScreenW, kScreenH};
    test::TempDir config;
    std::optional<ChildProcess> child;
    Screenshot shown;
};

TEST_F(ChooserWindowTest, TheKeysChooseTheSecondRow) {
    start(rowsJson({"Nguyễn Văn A", "Trần Thị B", "Lê Văn C"}));
    EXPECT_TRUE(bluish(shown.at(sx(40), sy(rowY(0))))) << "the first row starts chosen";
    EXPECT_FALSE(bluish(shown.at(sx(40), sy(rowY(1)))));
    ASSERT_TRUE(key("Down"));
    waitFor([](const Screenshot& s) { return bluish(s.at(sx(40), sy(rowY(1)))); },
            "the second row chosen");
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, kChosen1);
    EXPECT_EQ(st.code, 0);
}

TEST_F(ChooserWindowTest, TheMouseChoosesARow) {
    // A click selects a row and the choose button confirms it.
    start(rowsJson({"Nguyễn Văn A", "Trần Thị B", "Lê Văn C"}), "Adwaita:dark");
    ASSERT_TRUE(click(300, rowY(1)));
    waitFor([](const Screenshot& s) { return bluish(s.at(sx(40), sy(rowY(1)))); },
            "the second row chosen");
    ASSERT_TRUE(click(480 + 58, 24 + 19));
    auto [out, st] = finish();
    EXPECT_EQ(out, kChosen1);
    EXPECT_EQ(st.code, 0);

    // A double click chooses at once.
    start(rowsJson({"Nguyễn Văn A", "Trần Thị B", "Lê Văn C"}), "Adwaita:dark");
    ASSERT_TRUE(click(300, rowY(2), 2));
    std::tie(out, st) = finish();
    EXPECT_EQ(out, "{\"index\":2,\"cancelled\":false}\n");
    EXPECT_EQ(st.code, 0);
}

TEST_F(ChooserWindowTest, TheCancelButtonAndEveryCloseCancel) {
    struct Way {
        std::string what;
        std::function<bool()> act;
    };
    const std::vector<Way> ways = {
        {"the cancel button", [&] { return click(364 + 52, 24 + 19); }},
        {"the header's close button", [&] { return click(574 + 12, 394 + 6 + 12); }},
        {"the window manager's close", [&] { return xvfb.closeWindow(kTitle); }},
        {"the window destroyed",
         [&] {
             return xdotool({"search", "--onlyvisible", "--name", kTitle, "windowclose"});
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        start(rowsJson({"Nguyễn Văn A", "Trần Thị B"}));
        ASSERT_TRUE(key("Down"));  // a chosen row does not count until it is confirmed
        ASSERT_TRUE(way.act());
        auto [out, st] = finish();
        EXPECT_EQ(out, kCancelled);
        EXPECT_EQ(st.code, 0);
    }
}

// The rows come from certificates: markup and option-like texts show as they
// are, and nothing but the reply reaches standard output.
TEST_F(ChooserWindowTest, TextsShowLiterally) {
    start(rowsJson({"<span foreground=\"red\" size=\"xx-large\">ĐỎ</span>", "--help &amp; <b>"}),
          "Adwaita", true);
    Screenshot s = shown;
    s.savePng(config.file("literal.png"));
    int inkRight = 0;  // the rightmost dark pixel of the first row's subject line
    for (int y = rowY(0) + 8; y < rowY(0) + 26; ++y) {
        for (int x = 30; x < 590; ++x) {
            Pixel p = s.at(sx(x), sy(y));
            EXPECT_FALSE(p.r > 180 && p.g < 100 && p.b < 100) << "red text at " << x << "," << y;
            if (p.r < 100 && p.g < 100) {
                inkRight = std::max(inkRight, x);
            }
        }
    }
    EXPECT_GT(inkRight, 300) << "the tags are shown as text";
    ASSERT_TRUE(key("Return"));
    auto [out, st] = finish();
    EXPECT_EQ(out, "{\"index\":0,\"cancelled\":false}\n");
}

TEST(ChooserWithoutWindow, NoDisplayFailsClearly) {
    auto r = test::runCommand({pickerPath(), "--choose-certificate"}, rowsJson({"A"}),
                              {{"DISPLAY", ":99999"}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("IdentityChooser: cannot open the display"), std::string::npos) << r.err;
}

TEST(ChooserWithoutWindow, BadInputFailsClearly) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, rowsJson({"A"}), "usage"},
        {{"--choose-certificate", "--display=:0"}, rowsJson({"A"}), "usage"},
        {{"--choose-certificate"}, "not json", "not JSON"},
        {{"--choose-certificate"}, "{\"subject\": \"A\"}", "not an array"},
        {{"--choose-certificate"}, "[]", "no certificate"},
        {{"--choose-certificate"}, "[1]", "row 0 is not an object"},
        {{"--choose-certificate"}, "[{}, {\"issuer\": 5}]", "row 1: \"issuer\""},
        {{"--choose-certificate"}, std::string(2 << 20, ' '), "at most 1 MiB"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{pickerPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::runCommand(argv, c.input, {{"DISPLAY", ":99999"}});
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The agent finds the real picker in Helpers beside its own folder, shows it
// the identities and gets the user's choice.
TEST(ChooserFromTheAgent, TheRealPickerAnswersTheChoice) {
    test::XvfbServer xvfb(kScreenW, kScreenH);
    ASSERT_TRUE(xvfb.ok());
    test::TempDir config;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("GTK_THEME", "Adwaita:dark", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setPromptToolsForTesting(std::nullopt);
    std::vector<vnptIdentity> two(2);
    two[0].cert.Subject = "Nguyễn Văn A";
    two[1].cert.Subject = "Trần Thị B";
    Result<int64_t> chosen = fail("not run");
    std::thread run([&] {
        chosen = chooseVNPTIdentity(two, {.deadline = test::testTime(std::chrono::seconds(60))});
    });
    bool shown = xvfb.waitForWindow(kTitle);
    if (shown) {
        shown = xvfb.waitForScreen([](const Screenshot& s) {
                        return near(s.at(sx(46), sy(340)), {0, 122, 255});
                    })
                    .has_value();
    }
    if (shown) {
        EXPECT_TRUE(xvfb.xdotool({"key", "Down"}));
        EXPECT_TRUE(xvfb.xdotool({"key", "Return"}));
    }
    run.join();  // without a window the picker fails at once
    ASSERT_TRUE(shown);
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(*chosen, 1);
}

}  // namespace
}  // namespace quilla
