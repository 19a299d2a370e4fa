// The prompt window program's pure logic, and the agent's pure pieces of the
// PIN prompt: command line, output line, geometry, icons, error translation,
// dialog escaping, alert throttle.
#include <cairo.h>
#include <gtest/gtest.h>

#include "bridges/common/pin_prompt.hpp"
#include "platform/prompt_tools.hpp"
#include "prompt_logic.hpp"
#include "vector_icon.hpp"

namespace {

using prompt::parseCommandLine;
using prompt::PromptOptions;

// Puts a program path in front, as argv has it, so each test lists just the arguments. The list is
// taken by value because it is changed here.
PromptOptions parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/opt/quillasign/bin/native-prompt");
    return parseCommandLine(rest);
}

TEST(PromptCommandLine, DefaultsWithoutArguments) {
    PromptOptions o = parse({});
    EXPECT_FALSE(o.isAlertMode);
    EXPECT_EQ(o.company, "CÔNG TY TNHH QUILLA");
    EXPECT_EQ(o.taxCode, "0398765412");
    EXPECT_EQ(o.invoiceId, "Ký tờ khai/hóa đơn MISA");
    EXPECT_EQ(o.signMode, "local");
    // --alert on its own leaves the title at its default, so an alert always has a heading to
    // show.
    EXPECT_EQ(parse({"--alert"}).alertTitle, "Không tìm thấy thiết bị ký số");
}

TEST(PromptCommandLine, TheAgentsTwoForms) {
    // The company value carries quotes, a backslash and markup characters on purpose: parsing must
    // hand them on unchanged, since escaping belongs to the dialog functions tested further down.
    PromptOptions pin = parse({"--company", "A \"B\" \\ <i>&", "--tax-code", "", "--invoice-id",
                               "Ký Hash MISA", "--sign-mode", "online"});
    EXPECT_FALSE(pin.isAlertMode);
    EXPECT_EQ(pin.company, "A \"B\" \\ <i>&");
    EXPECT_EQ(pin.taxCode, "");  // an empty value is kept, not the default
    EXPECT_EQ(pin.invoiceId, "Ký Hash MISA");
    EXPECT_EQ(pin.signMode, "online");

    // The line break inside the message has to survive too; an alert text may span several lines.
    PromptOptions alert = parse({"--alert", "--title", "Sai mã PIN", "--message", "x\ny"});
    EXPECT_TRUE(alert.isAlertMode);
    EXPECT_EQ(alert.alertTitle, "Sai mã PIN");
    EXPECT_EQ(alert.alertMessage, "x\ny");
}

// A value is never read as an option: a web page's text cannot switch the
// window to alert mode or shift the other values.
TEST(PromptCommandLine, ValuesAreNeverOptions) {
    // The arguments and the fields expected from them. The title is compared in PIN mode as well,
    // which shows whether a value slipped into the wrong option.
    struct Case {
        std::vector<std::string> args;
        bool alert;
        std::string company, taxCode, title;
    };
    // An option takes the next argument whatever it looks like. In the second case --company takes
    // "--tax-code", so "third" stands where an option is expected, is ignored, and the tax code
    // keeps its default. A last option without a value changes nothing, and names match exactly:
    // "-alert" and "--ALERT" are unknown.
    const std::vector<Case> cases = {
        {{"--title", "--alert"}, false, "CÔNG TY TNHH QUILLA", "0398765412", "--alert"},
        {{"--company", "--tax-code", "third"},
         false,
         "--tax-code",
         "0398765412",
         "Không tìm thấy thiết bị ký số"},
        {{"--company", "--alert", "--tax-code", "--sign-mode"},
         false,
         "--alert",
         "--sign-mode",
         "Không tìm thấy thiết bị ký số"},
        {{"--title"}, false, "CÔNG TY TNHH QUILLA", "0398765412", "Không tìm thấy thiết bị ký số"},
        {{"-alert", "--ALERT", "--Title", "x"},
         false,
         "CÔNG TY TNHH QUILLA",
         "0398765412",
         "Không tìm thấy thiết bị ký số"},
    };
    for (const Case& c : cases) {
        PromptOptions o = parse(c.args);
        EXPECT_EQ(o.isAlertMode, c.alert) << c.args[0];
        EXPECT_EQ(o.company, c.company) << c.args[0];
        EXPECT_EQ(o.taxCode, c.taxCode) << c.args[0];
        EXPECT_EQ(o.alertTitle, c.title) << c.args[0];
    }
}

TEST(PromptCommandLine, LastOccurrenceWinsAndModeIsExact) {
    EXPECT_EQ(parse({"--sign-mode", "online", "--sign-mode", "local"}).signMode, "local");
    EXPECT_TRUE(prompt::isOnlineMode("online"));
    // The comparison has no trimming and no case folding; whatever is not exactly "online", even
    // with one trailing blank, counts as not online.
    for (const char* other : {"Online", "ONLINE", "", "local", "online "}) {
        EXPECT_FALSE(prompt::isOnlineMode(other)) << other;
    }
}

TEST(PromptOutput, TrimmedPinLineAndCancelLine) {
    // The reader gets one line: the prefix, the PIN without the blanks around it, and a single
    // line feed.
    EXPECT_EQ(prompt::pinLine(prompt::trimWhitespace("  1234 \n")), "PIN:1234\n");
    // Trimming covers Unicode blanks as well, here the no-break space, the ideographic space and
    // the line separator. The blank between 12 and 34 is inside the text and stays.
    EXPECT_EQ(prompt::trimWhitespace("\t\u00A0\u3000 12 34\u2028\r\n"), "12 34");
    EXPECT_EQ(prompt::trimWhitespace(" \u2003 \n"), "");  // blanks only: refused as empty
    EXPECT_EQ(prompt::trimWhitespace("mật khẩu"), "mật khẩu");
    EXPECT_EQ(prompt::kCancelledLine, "CANCELLED\n");
}

TEST(PromptGeometry, FlipsBottomUpFramesOnce) {
    // The PIN box of the 430-point PIN window: 120 up from the bottom, 44 high.
    EXPECT_EQ(prompt::flipRect({24, 120, 572, 44}, 430), (prompt::Rect{24, 266, 572, 44}));
    // y becomes height - y - h, and x and the size stay: 50 - 5 - 11 = 34, then 50 - 34 - 11 = 5.
    // Flipping twice therefore restores the rectangle, so a frame must be flipped exactly once on
    // its way to the screen.
    EXPECT_EQ(prompt::flipRect(prompt::flipRect({3, 5, 7, 11}, 50), 50),
              (prompt::Rect{3, 5, 7, 11}));
    // 430 - 384 - 38 = 8, measured from the top.
    EXPECT_EQ(prompt::flipRect({0, 384, 620, 38}, 430).y, 8);  // the header strip
}

TEST(PromptGeometry, CentresOnTheVisibleFrame) {
    // Without a known frame the result equals centring on 1440 by 900: (1440 - 460) / 2 = 490 and
    // (900 - 220) / 2 = 340.
    EXPECT_EQ(prompt::centredWindowFrame(std::nullopt, 460, 220),
              (prompt::Rect{490, 340, 460, 220}));
    // The frame's own origin is added: 25 + (875 - 220) / 2 = 352.5. The half point is kept, not
    // rounded.
    EXPECT_EQ(prompt::centredWindowFrame(prompt::Rect{0, 25, 1440, 875}, 460, 220),
              (prompt::Rect{490, 352.5, 460, 220}));
}

// A dark theme name or the preference flag is enough for dark, but a third argument that is not
// empty decides alone: in the last line "Adwaita" gives light although both others say dark.
TEST(PromptLook, DarkLookTest) {
    EXPECT_FALSE(prompt::isDarkLook("Adwaita", false, ""));
    EXPECT_TRUE(prompt::isDarkLook("Adwaita", true, ""));
    EXPECT_TRUE(prompt::isDarkLook("Adwaita-dark", false, ""));
    EXPECT_TRUE(prompt::isDarkLook("Adwaita", false, "Adwaita:dark"));
    EXPECT_FALSE(prompt::isDarkLook("Adwaita-dark", true, "Adwaita"));
}

// Renders an icon into a fresh transparent image and reads pixels back.
class IconCanvas {
  public:
    IconCanvas(const prompt::VectorImage& img, int w, int h)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
          cr_(cairo_create(surface_)),
          drew_(img.draw(cr_, w, h)) {
        // Cairo may still hold drawing back; without the flush the pixels read directly in at()
        // could be stale.
        cairo_surface_flush(surface_);
    }
    ~IconCanvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    bool drew() const { return drew_; }
    // Un-premultiplied (r, g, b, a) at a point given bottom-up, as the path data.
    std::array<int, 4> at(int x, int yUp) const {
        int h = cairo_image_surface_get_height(surface_);
        int stride = cairo_image_surface_get_stride(surface_);
        // Image rows run from the top, so the point is turned over: in a 24-row image yUp 17 is
        // row 6. The step is the stride in bytes, which may be more than width times 4.
        auto* row = cairo_image_surface_get_data(surface_) + (h - 1 - yUp) * stride;
        // ARGB32 is one native-endian 32-bit word with alpha in the top byte, so shifts work on
        // either byte order.
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        int a = px >> 24;
        // Cairo stores colours multiplied by alpha; this divides it out again, for example 64 at
        // alpha 128 gives 127. A clear pixel would divide by zero and reads as 0.
        auto un = [a](uint32_t c) { return a ? static_cast<int>(c * 255 / a) : 0; };
        return {un((px >> 16) & 0xFF), un((px >> 8) & 0xFF), un(px & 0xFF), a};
    }

  private:
    // The order of these members matters: they are initialised as declared, the context needs the
    // surface, and drew_ comes from drawing through the context.
    cairo_surface_t* surface_;
    cairo_t* cr_;
    bool drew_;
};

TEST(VectorIcons, WarningIconShapesAndColours) {
    IconCanvas c(prompt::VectorIcon::makeWarningIcon(), 24, 24);
    // Stops here when nothing was drawn, because the pixel checks below would then only describe
    // an empty image.
    ASSERT_TRUE(c.drew());
    EXPECT_EQ(c.at(12, 17), (std::array<int, 4>{255, 255, 255, 255}));  // triangle above the bar
    // 0.95, 0.55 and 0.05 times 255 are about 242, 140 and 13; the tolerance of 2 leaves room for
    // rounding.
    auto bar = c.at(11, 11);  // the bar: sRGB 0.95, 0.55, 0.05
    EXPECT_NEAR(bar[0], 242, 2);
    EXPECT_NEAR(bar[1], 140, 2);
    EXPECT_NEAR(bar[2], 13, 2);
    EXPECT_EQ(c.at(12, 5)[3], 255);  // the dot below it
    EXPECT_EQ(c.at(1, 20)[3], 0);    // outside
}

TEST(VectorIcons, DocumentCutCornerIsBottomRight) {
    IconCanvas c(prompt::VectorIcon::makeDocumentIcon(), 24, 24);
    ASSERT_TRUE(c.drew());
    EXPECT_EQ(c.at(5, 20), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(c.at(19, 3)[3], 0);     // cut away, outside the page
    EXPECT_EQ(c.at(8, 7)[2], 209);    // lowest line, blue
    // At x 13 the lowest line has already ended and the white page shows, while the middle line,
    // checked next, still runs there.
    EXPECT_EQ(c.at(13, 7)[1], 255);   // the lowest line is the short one (6 points)
    EXPECT_EQ(c.at(13, 11)[2], 209);  // the middle line is 10 points long
    EXPECT_LT(c.at(15, 6)[0], 230);   // the folded corner tints the page blue
}

TEST(VectorIcons, EyeDiffersOnlyByTheSlash) {
    prompt::Colour grey = prompt::Colour::grey(0.45);
    IconCanvas open(prompt::VectorIcon::makeEyeIcon({20, 20}, grey, false), 20, 20);
    IconCanvas closed(prompt::VectorIcon::makeEyeIcon({20, 20}, grey, true), 20, 20);
    // The pupil is the plain grey: 0.45 * 255 = 114.75, rounded to 115.
    EXPECT_EQ(open.at(10, 10), (std::array<int, 4>{115, 115, 115, 255}));  // pupil
    EXPECT_EQ(open.at(5, 15)[3], 0);
    EXPECT_GT(closed.at(5, 15)[3], 150);  // on the slash from top left to bottom right
    // The mirrored point lies off the slash, so both icons must cover it equally; a difference
    // would mean the eye itself had changed.
    EXPECT_EQ(open.at(15, 15)[3], closed.at(15, 15)[3]);
}

TEST(VectorIcons, LockKeepsItsGeometryAndTakesTheWindowBackground) {
    // Set before the icon is made, because the keyhole is painted in this background colour: 0.2 *
    // 255 = 51. The call is static, so the setting belongs to no single icon.
    prompt::VectorIcon::setWindowBackground(prompt::Colour::grey(0.2));
    IconCanvas c(prompt::VectorIcon::makeLockIcon({36, 36}, {1, 0, 0, 1}), 36, 36);
    ASSERT_TRUE(c.drew());
    EXPECT_EQ(c.at(4, 3), (std::array<int, 4>{255, 0, 0, 255}));   // body
    EXPECT_EQ(c.at(9, 6), (std::array<int, 4>{51, 51, 51, 255}));  // keyhole
    EXPECT_EQ(c.at(9, 12)[3], 0);                                  // inside the shackle's arch
    EXPECT_EQ(c.at(30, 30)[3], 0);                                 // not scaled to 36
    // A null context is refused with false instead of being drawn on.
    EXPECT_FALSE(prompt::VectorIcon::makeLockIcon({18, 18}, {}).draw(nullptr, 18, 18));
}

TEST(VectorIcons, CloseCrossFollowsTheSize) {
    IconCanvas c(prompt::VectorIcon::makeCloseIcon({24, 24}, {0, 0, 1, 1}), 24, 24);
    // The limits are loose because the strokes have soft edges. The point near the corner shows
    // that the arms grow with the size, and the one midway between two arms stays clear.
    EXPECT_GT(c.at(12, 12)[3], 200);
    EXPECT_GT(c.at(21, 21)[3], 100);
    EXPECT_EQ(c.at(12, 21)[3], 0);
}

// ---- the agent's side ----

TEST(PinPromptTranslate, TableInOrder) {
    struct Case {
        const char* text;
        const char* code;
        const char* messageStart;
    };
    // The order of the checks shows in the second row: with both names in the text, locked wins
    // over incorrect. The cancel text is matched by case, so "HỦY" falls through to the general
    // message, which quotes the original text under code 02.
    const Case cases[] = {
        {"C_Login: CKR_PIN_LOCKED (0xA4)", "02", "USB Token của bạn đã bị KHÓA MÃ PIN"},
        {"CKR_PIN_INCORRECT and CKR_PIN_LOCKED", "02", "USB Token của bạn đã bị KHÓA MÃ PIN"},
        {"login failed: 0xA0", "02", "Mã PIN không chính xác."},
        {"CKR_TOKEN_NOT_PRESENT", "01", "Không tìm thấy USB Token."},
        {"CKR_DEVICE_REMOVED", "01", "Không tìm thấy USB Token."},
        {"CKR_PIN_EXPIRED", "02", "Mã PIN của USB Token đã hết hạn."},
        {"Người dùng đã hủy nhập PIN", "03", "Thao tác ký đã bị hủy bởi người dùng."},
        {"CANCELLED", "03", "Thao tác ký đã bị hủy bởi người dùng."},
        {"Người dùng đã HỦY", "02", "Lỗi ký số: Người dùng đã HỦY"},
        {"sign failed: CKR_GENERAL_ERROR", "02", "Lỗi ký số: sign failed: CKR_GENERAL_ERROR"},
    };
    for (const Case& c : cases) {
        quilla::Error e(c.text);
        auto t = quilla::translatePKCS11Error(&e);
        EXPECT_EQ(t.code, c.code) << c.text;
        EXPECT_TRUE(t.message.starts_with(c.messageStart)) << c.text << " -> " << t.message;
    }
    // A failure that carries its PKCS#11 return value is judged by the number,
    // whatever its text says; the text stays in the message.
    struct Typed {
        const char* text;
        int64_t rv;
        const char* code;
        const char* messageStart;
    };
    // In the sixth and seventh rows the text names another code than the number, and the number
    // decides. The last row is the exception: 0x30 alone leads to the general message, yet a
    // cancel text is still reported as 03.
    const Typed typed[] = {
        {"signing failed", 0xA4, "02", "USB Token của bạn đã bị KHÓA MÃ PIN"},
        {"login refused", 0xA0, "02", "Mã PIN không chính xác."},
        {"gone", 0xE0, "01", "Không tìm thấy USB Token."},
        {"gone", 0x32, "01", "Không tìm thấy USB Token."},
        {"old", 0xA3, "02", "Mã PIN của USB Token đã hết hạn."},
        {"pkcs11: 0x30: CKR_DEVICE_ERROR (reader 0xA0)", 0x30, "02",
         "Lỗi ký số: sign: pkcs11: 0x30: CKR_DEVICE_ERROR (reader 0xA0)"},
        {"login failed: 0xA4 CKR_PIN_LOCKED", 0xA0, "02", "Mã PIN không chính xác."},
        {"CANCELLED", 0x30, "03", "Thao tác ký đã bị hủy bởi người dùng."},
    };
    for (const Typed& c : typed) {
        // The code sits on the inner error, so the translation has to find it through the
        // wrapping. The general message shows the whole chain, including "sign: ".
        quilla::Error e =
            quilla::Error::wrap("sign: %w", quilla::Error(c.text).withCode("pkcs11", c.rv));
        auto t = quilla::translatePKCS11Error(&e);
        EXPECT_EQ(t.code, c.code) << c.text;
        EXPECT_TRUE(t.message.starts_with(c.messageStart)) << c.text << " -> " << t.message;
    }
    // A status without an error gives 00 and no text.
    auto none = quilla::translatePKCS11Error(quilla::Status{});
    EXPECT_EQ(none.code, "00");
    EXPECT_EQ(none.message, "");
}

TEST(PromptTools, NeverTheWorkingFolder) {
    auto tools = quilla::defaultPromptTools();
    // Must hold before the two elements are indexed.
    ASSERT_EQ(tools.promptCandidates.size(), 2u);
    EXPECT_TRUE(tools.promptCandidates[0].ends_with("/native-prompt"));
    EXPECT_EQ(tools.promptCandidates[0].front(), '/');
    EXPECT_EQ(tools.promptCandidates[1], "/opt/quillasign/bin/native-prompt");
    EXPECT_EQ(tools.dialogTool, "/usr/bin/zenity");
}

TEST(PromptTools, DialogTextEscaping) {
    // Markup characters become entities and a backslash is doubled, so a backslash followed by n
    // stays two visible characters and does not turn into a line break.
    EXPECT_EQ(quilla::escapeDialogMarkup("a<b>&\"c'\\n"), "a&lt;b&gt;&amp;&quot;c&apos;\\\\n");
    // This text is not markup: angle brackets stay, while an underscore is doubled so that it does
    // not mark a shortcut key.
    EXPECT_EQ(quilla::escapeDialogMnemonic("A_B \\t <i>"), "A__B \\\\t <i>");
    auto pin = quilla::pinDialogArgs("--help", "0101\\");
    // The company is joined to --text= in one argument, so "--help" cannot act as an option of the
    // dialog tool.
    EXPECT_EQ(pin[3], "--text=Nhập mã PIN Token cho --help (0101\\\\):");
    auto alert = quilla::alertDialogArgs("Sai <mã>", "x & y");
    // Title and message are escaped before the bold tags go round the title, so those tags are the
    // only live markup.
    EXPECT_EQ(alert[2], "--text=<b>Sai &lt;mã&gt;</b>\n\nx &amp; y");
}

TEST(PinPromptThrottle, OneNoCertificateAlertIn3Seconds) {
    using namespace std::chrono;
    steady_clock::time_point t0{seconds(1000)};
    EXPECT_TRUE(quilla::noCertificateAlertDue(std::nullopt, t0));
    EXPECT_FALSE(quilla::noCertificateAlertDue(t0, t0 + seconds(1)));
    EXPECT_FALSE(quilla::noCertificateAlertDue(t0, t0 + milliseconds(2999)));
    // The limit itself counts as due: 2999 ms is too early, 3000 ms is enough.
    EXPECT_TRUE(quilla::noCertificateAlertDue(t0, t0 + seconds(3)));
}

}  // namespace
