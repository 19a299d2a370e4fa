#include "support/log.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "support/strings.hpp"
#include "support/timefmt.hpp"

namespace quilla {

void logLine(std::string_view text) {
    std::string line = logTimestamp(std::chrono::system_clock::now());
    line += ' ';
    line += text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    // One write per line so that lines from several threads never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void logf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(ap);
        logLine(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    logLine(big);
}

namespace {

// The one escaper of outside text in the log: backslashes, control bytes
// and DEL always; double quotes when the text is quoted; bytes above 0x7E
// unless `keepUtf8` keeps them as the printable UTF-8 characters they are.
void escapeInto(std::string& out, std::string_view text, bool quotes, bool keepUtf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c > 0x7F && keepUtf8) {
            // C1 controls and the line and paragraph separators break lines too.
            auto decoded = decodeUtf8(text, i);
            if (decoded && decoded->codePoint > 0x9F && decoded->codePoint != 0x2028 &&
                decoded->codePoint != 0x2029) {
                out.append(text.substr(i, decoded->length));
                i += decoded->length;
                continue;
            }
        }
        ++i;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += quotes ? "\\\"" : "\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

std::string shortID(std::string_view id) {
    return escapeForLog(id.substr(0, 8));
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escapeInto(out, text, false, true);
    return out;
}

std::string quoteForLog(std::string_view text, size_t limit) {
    std::string_view shown = text.substr(0, limit);
    std::string out = "\"";
    out.reserve(shown.size() + 16);
    escapeInto(out, shown, true, false);
    out += '"';
    if (text.size() > shown.size()) {
        out += "... (" + std::to_string(text.size() - shown.size()) + " more bytes)";
    }
    return out;
}

}  // namespace quilla
