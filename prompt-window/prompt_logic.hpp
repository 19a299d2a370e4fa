// The prompt window's pure logic: its command line, the one output line,
// PIN trimming, the look choices and the conversion from the layout's
// bottom-up coordinates to the toolkit's top-down ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prompt {

// What the command line chooses; the defaults are the window's own texts.
struct PromptOptions {
    bool isAlertMode = false;
    std::string alertTitle = "Không tìm thấy thiết bị ký số";
    std::string alertMessage =
        "Vui lòng cắm USB Token vào máy tính hoặc đăng nhập tài khoản QuillaSign để ký từ xa "
        "qua Cloud.";
    std::string company = "CÔNG TY TNHH QUILLA";
    std::string taxCode = "0398765412";
    std::string invoiceId = "Ký tờ khai/hóa đơn MISA";
    std::string signMode = "local";
};

// Scans the whole argument list (the program's own path included). Option
// names match whole and case-sensitively; anything else is ignored. The value
// after an option that takes one is consumed as that option's value and never
// examined as an option itself; a value option in the last place is ignored.
// A later occurrence of an option overwrites an earlier one.
PromptOptions parseCommandLine(const std::vector<std::string>& args);

// The sign mode word that selects the remote-signing look ("online", exactly).
bool isOnlineMode(std::string_view signMode);

// Trims Unicode white space and line breaks from both ends of UTF-8 text.
std::string trimWhitespace(std::string_view text);

// The line printed for a confirmed PIN (already trimmed and not empty).
std::string pinLine(std::string_view pin);
// The line printed when the window is cancelled or closed, or the alert dismissed.
inline constexpr std::string_view kCancelledLine = "CANCELLED\n";

// A rectangle: origin and size, in points (1 point = 1 pixel here).
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Converts a frame given from the parent's bottom-left corner with y growing
// upwards into one measured from the parent's top-left corner with y growing
// downwards (and back: the conversion is its own inverse).
Rect flipRect(const Rect& frame, double parentHeight);

// The screen area used when no screen can be found.
inline constexpr Rect kFallbackScreenFrame{0, 0, 1440, 900};

// The bottom-left origin of a width x height window centred on `visibleFrame`
// (bottom-up screen coordinates); no frame means the fallback screen.
Rect centredWindowFrame(const std::optional<Rect>& visibleFrame, double width, double height);

// The dark-look test over the toolkit's settings: a theme name variant
// "-dark"/":dark" or the prefer-dark setting.
bool isDarkLook(std::string_view themeName, bool preferDark, std::string_view gtkThemeEnv);

}  // namespace prompt
