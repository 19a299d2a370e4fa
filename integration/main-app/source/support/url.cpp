#include "support/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "support/codec.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

// The one %XX decoder: strict (nullopt on a broken escape) or keeping a
// broken escape as written.
std::optional<std::string> decodeEscapes(std::string_view s, bool plusAsSpace, bool strict) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plusAsSpace) {
            out += ' ';
        } else if (s[i] == '%') {
            int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
            int lo = hi >= 0 ? hexDigitValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                if (strict) {
                    return std::nullopt;
                }
                out += s[i];
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string queryUnescape(std::string_view s) {
    return *decodeEscapes(s, true, false);
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
    return decodeEscapes(s, plusAsSpace, true);
}

std::string Url::effectivePort() const {
    if (!port.empty()) {
        return port;
    }
    return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

std::string Url::hostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

std::string Url::target() const {
    std::string t = path.empty() ? "/" : path;
    if (!rawQuery.empty()) {
        t += "?" + rawQuery;
    }
    return t;
}

std::string Url::toString() const {
    std::string s = scheme + "://";
    if (!userinfo.empty()) {
        s += userinfo + "@";
    }
    s += hostPort() + path;
    if (!rawQuery.empty()) {
        s += "?" + rawQuery;
    }
    if (!fragment.empty()) {
        s += "#" + fragment;
    }
    return s;
}

Result<Url> parseUrl(std::string_view text) {
    Url u;
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return fail("parse url: missing scheme");
    }
    u.scheme = toLowerAscii(text.substr(0, sep));
    for (char c : u.scheme) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.')) {
            return fail("parse url: invalid scheme");
        }
    }
    std::string_view rest = text.substr(sep + 3);
    if (size_t h = rest.find('#'); h != std::string_view::npos) {
        u.fragment = std::string(rest.substr(h + 1));
        rest = rest.substr(0, h);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        u.path = std::string(rest.substr(slash));
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    const bool bracketed = startsWith(authority, "[");
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail("parse url: missing ']' in host");
        }
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return fail("parse url: invalid port");
            }
            u.port = std::string(after.substr(1));
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        u.host = std::string(authority.substr(0, colon));
        u.port = std::string(authority.substr(colon + 1));
    } else {
        u.host = std::string(authority);
    }
    if (u.port.size() > 5 ||
        !std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (!u.port.empty() && std::stoul(u.port) > 65535)) {
        return fail("parse url: invalid port");
    }
    // A host in brackets is an IPv6 address; any other holds no bracket or
    // colon, so the URL is written back as it was read.
    if (bracketed) {
        in6_addr address;
        if (inet_pton(AF_INET6, u.host.c_str(), &address) != 1) {
            return fail("parse url: invalid IPv6 host");
        }
    } else {
        for (char c : u.host) {
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '\\' ||
                c == '[' || c == ']' || c == ':') {
                return fail("parse url: invalid host");
            }
        }
    }
    return u;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view part = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (part.empty()) {
            continue;
        }
        size_t eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
        out.emplace_back(queryUnescape(key), queryUnescape(value));
    }
    return out;
}

std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else if (c == ' ' && spaceAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string queryEscape(std::string_view s) {
    return percentEncode(s, "-_.~", /*spaceAsPlus=*/true);
}

std::string pathEscape(std::string_view path) {
    return percentEncode(path, kPathKeep);
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) {
            out += '&';
        }
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

}  // namespace quilla
