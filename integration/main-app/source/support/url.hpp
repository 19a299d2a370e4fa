// A small URL reader and writer: scheme://[userinfo@]host[:port]/path?query#fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quilla {

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // as written, without the "@"
    std::string host;      // without brackets for IPv6
    std::string port;      // empty when not written
    std::string path;      // as written (escaped)
    std::string rawQuery;  // without the "?"
    std::string fragment;  // without the "#"

    // The port to connect to: the written one, else 443 for https/wss, else 80.
    std::string effectivePort() const;
    // "host" or "host:port" as written, with brackets for IPv6 (a Host header).
    std::string hostPort() const;
    // The request target: path ("/" when empty) and "?query" when present.
    std::string target() const;
    std::string toString() const;
};

// Parses an absolute URL. A URL without "scheme://" is an error.
Result<Url> parseUrl(std::string_view text);

// Decodes %XX escapes ('+' stays as it is unless `plusAsSpace`); nullopt when
// an escape is broken ("%", "%2", "%zz").
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// Query parameters in written order, names and values decoded.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// Encodes parameters sorted by name (stable for equal names), form-escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);
std::string queryEscape(std::string_view s);
// The characters besides letters and digits that a path may hold as they are.
inline constexpr std::string_view kPathKeep = "-._~!$&'()*+,;=:@/";
// Percent-encodes every byte but ASCII letters, digits and those in `keep`; a
// space becomes '+' when spaceAsPlus.
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus = false);
// Escapes a decoded path for a request target: "/" and the characters a
// path may hold stay, everything else ("?", "#", "%", blanks, controls,
// bytes above 0x7F) becomes %XX.
std::string pathEscape(std::string_view path);

}  // namespace quilla
