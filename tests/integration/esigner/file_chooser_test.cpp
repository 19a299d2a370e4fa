// The file chooser of the eSigner file session with the real zenity under a
// private Xvfb server: a path typed into the dialog comes back whole, a key
// held back by a loaded machine still types once, and a dialog nobody answers
// is killed at the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridges/esigner/files.hpp"
#include "platform/prompt_tools.hpp"
#include "support/agent.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/xvfb.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

class RealFileChooser : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        env.set("DISPLAY", xvfb.display());
        env.set("NO_AT_BRIDGE", "1");
        env.set("HOME", home.path());
        setPromptToolsForTesting(std::nullopt);  // /usr/bin/zenity
    }

    test::XvfbServer xvfb;
    test::EnvGuard env;
    test::TempDir home;
};

TEST_F(RealFileChooser, ATypedPathIsTheChoice) {
    const std::string file = home.file("to khai 01.pdf");
    test::writeFile(file, "%PDF-1.4\n");
    Result<std::string> chosen = fail("not run");
    std::atomic<bool> done = false;
    std::thread dialog([&] {
        chosen = esChooseFile(false, {.deadline = test::testTime(120s)});
        done = true;
    });
    const std::string title = "Chọn tài liệu cho yêu cầu ký của website";
    EXPECT_TRUE(xvfb.waitForWindow(title));
    // Without a window manager the dialog gets the keyboard when told to; its
    // location field then takes a typed path.
    EXPECT_TRUE(xvfb.xdotool({"search", "--name", title, "windowfocus", "--sync"}));
    EXPECT_TRUE(xvfb.xdotool({"key", "--delay", "100", "ctrl+l"}));
    EXPECT_TRUE(xvfb.xdotool({"type", "--delay", "30", file}));
    // The dialog ends in any case (at its deadline at the latest).
    // Return is taken once the field's completion has settled: press it until
    // the dialog answers.
    EXPECT_TRUE(test::eventually(
        [&] {
            (void)xvfb.xdotool(
                {"search", "--name", title, "windowfocus", "--sync", "key", "Return"});
            for (int i = 0; i < 20 && !done; ++i) {
                std::this_thread::sleep_for(50ms);
            }
            return done.load();
        },
        60s));
    dialog.join();
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(*chosen, file);
}

// A test machine under load can hold xdotool back between a key's press and
// its release for longer than the server's repeat delay; the key must still
// type once, or typed paths and PINs come out with doubled characters.
TEST_F(RealFileChooser, AKeyHeldPastTheRepeatDelayTypesOnce) {
    test::CommandResult typed;
    std::thread entry([&] {
        typed = test::runCommand({"zenity", "--entry", "--title", "held key"}, "", {}, 60s);
    });
    EXPECT_TRUE(xvfb.waitForWindow("held key"));  // the thread is joined below in any case
    EXPECT_TRUE(xvfb.xdotool({"search", "--name", "^held key$", "windowfocus", "--sync"}));
    EXPECT_TRUE(xvfb.xdotool({"keydown", "a"}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(xvfb.xdotool({"keyup", "a"}));
    EXPECT_TRUE(xvfb.xdotool({"key", "Return"}));
    entry.join();
    EXPECT_EQ(typed.exitCode, 0);
    EXPECT_EQ(typed.out, "a\n");
}

TEST_F(RealFileChooser, ADialogNobodyAnswersIsKilledAtTheDeadline) {
    Result<std::string> chosen = fail("not run");
    // Long enough for the dialog to show on a loaded machine before it is killed.
    const auto deadline = test::testTime(8s);
    auto began = std::chrono::steady_clock::now();
    std::thread dialog([&] { chosen = esChooseFile(true, {.deadline = deadline}); });
    EXPECT_TRUE(xvfb.waitForWindow("Chọn tệp XML cho yêu cầu ký của website"));
    dialog.join();
    EXPECT_GE(std::chrono::steady_clock::now() - began, deadline);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), kESChooserCancelled);
    // Its window went with it.
    EXPECT_FALSE(xvfb.xdotool({"search", "--name", "Chọn tệp XML cho yêu cầu ký"}));
}

}  // namespace
}  // namespace quilla
