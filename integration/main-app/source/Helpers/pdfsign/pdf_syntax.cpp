#include "pdf_syntax.hpp"

#include <cmath>
#include <ctime>

#include "support/strings.hpp"

namespace quilla::pdfsign {

std::vector<char32_t> codePoints(std::string_view utf8) {
    std::string s = sanitizeUtf8(utf8);
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        }
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string pdfTextString(std::string_view utf8) {
    auto cps = codePoints(utf8);
    bool ascii = true;
    for (char32_t c : cps) {
        ascii = ascii && c < 0x80;
    }
    if (ascii) {
        std::string out = "(";
        for (char32_t c : cps) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '(':
                    out += "\\(";
                    break;
                case ')':
                    out += "\\)";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += static_cast<char>(c);
            }
        }
        return out + ")";
    }
    std::string out = "<FEFF";
    for (char32_t c : cps) {
        if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            out += strformat("%04X%04X", 0xD800 + static_cast<unsigned>(v >> 10),
                             0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            out += strformat("%04X", static_cast<unsigned>(c));
        }
    }
    return out + ">";
}

std::string pdfDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    return strformat("(D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld')", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
                     (off % 3600) / 60);
}

std::string pdfNumber(double v) {
    if (!std::isfinite(v)) {
        return "0";
    }
    std::string s = strformat("%.4f", v);
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    return s == "-0" || s.empty() ? "0" : s;
}

}  // namespace quilla::pdfsign
