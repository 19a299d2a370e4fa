#include "prompt_logic.hpp"

#include <array>
#include <cstdint>

namespace prompt {

PromptOptions parseCommandLine(const std::vector<std::string>& args) {
    PromptOptions o;
    struct ValueOption {
        std::string_view name;
        std::string PromptOptions::*field;
    };
    static const std::array<ValueOption, 6> valueOptions{{
        {"--title", &PromptOptions::alertTitle},
        {"--message", &PromptOptions::alertMessage},
        {"--company", &PromptOptions::company},
        {"--tax-code", &PromptOptions::taxCode},
        {"--invoice-id", &PromptOptions::invoiceId},
        {"--sign-mode", &PromptOptions::signMode},
    }};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--alert") {
            o.isAlertMode = true;
            continue;
        }
        for (const auto& opt : valueOptions) {
            if (a != opt.name) {
                continue;
            }
            if (i + 1 < args.size()) {
                o.*(opt.field) = args[i + 1];
                ++i;  // the value is never read as an option
            }
            break;
        }
    }
    return o;
}

bool isOnlineMode(std::string_view signMode) {
    return signMode == "online";
}

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and its length,
// or (0xFFFD, 1) for a broken sequence.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        return {c, 1};
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        return {0xFFFD, 1};
    }
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return {cp, len};
}

// Unicode White_Space: blanks, tabs, line and paragraph breaks.
bool isUnicodeSpace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;  // one past the last non-space character
    bool seen = false;
    for (size_t i = 0; i < text.size();) {
        auto [cp, len] = decodeAt(text, i);
        if (!isUnicodeSpace(cp)) {
            if (!seen) {
                begin = i;
                seen = true;
            }
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string pinLine(std::string_view pin) {
    std::string line = "PIN:";
    line += pin;
    line += '\n';
    return line;
}

Rect flipRect(const Rect& frame, double parentHeight) {
    return Rect{frame.x, parentHeight - (frame.y + frame.height), frame.width, frame.height};
}

Rect centredWindowFrame(const std::optional<Rect>& visibleFrame, double width, double height) {
    Rect screen = visibleFrame.value_or(kFallbackScreenFrame);
    return Rect{screen.x + (screen.width - width) * 0.5, screen.y + (screen.height - height) * 0.5,
                width, height};
}

namespace {
bool endsWithFold(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) {
        return false;
    }
    s = s.substr(s.size() - suffix.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool isDarkLook(std::string_view themeName, bool preferDark, std::string_view gtkThemeEnv) {
    if (!gtkThemeEnv.empty()) {
        return endsWithFold(gtkThemeEnv, ":dark") || endsWithFold(gtkThemeEnv, "-dark");
    }
    return preferDark || endsWithFold(themeName, "-dark") || endsWithFold(themeName, ":dark");
}

}  // namespace prompt
