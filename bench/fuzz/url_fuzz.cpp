// libFuzzer target for URLs and the codecs. Every input is taken as a URL
// (what is read is written back to a URL that reads the same), as percent,
// query, Base64 and hexadecimal text (what decodes encodes back to what
// decodes the same; what is encoded decodes to the input), as UTF-8 and as
// text for a log line (the escaped text holds no byte that could end or
// forge a line).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"

using namespace quilla;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool sameUrl(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.rawQuery == b.rawQuery &&
           a.fragment == b.fragment;
}

void url(std::string_view text) {
    auto first = parseUrl(text);
    if (!first) {
        return;
    }
    std::string written = first->toString();
    auto again = parseUrl(written);
    check(again.has_value());
    check(sameUrl(*first, *again));
    check(again->toString() == written);
    (void)first->effectivePort();
    (void)first->target();
    if (!first->port.empty()) {
        check(std::stoul(first->port) <= 65535);
    }
}

void percent(std::string_view text) {
    for (std::string_view keep : {std::string_view(kPathKeep), std::string_view("-_.~")}) {
        auto back = percentDecode(percentEncode(text, keep));
        check(back && *back == text);
    }
    auto path = percentDecode(pathEscape(text));
    check(path && *path == text);
    if (auto decoded = percentDecode(text, true)) {
        (void)percentEncode(*decoded, kPathKeep, true);
    }
    auto params = parseQuery(text);
    auto reread = parseQuery(encodeQuery(params));
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    check(reread == params);
}

void codecs(std::string_view text) {
    auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto decoded = base64Decode(base64Encode(bytes));
    check(decoded && Bytes(bytes.begin(), bytes.end()) == *decoded);
    if (auto d = base64Decode(text)) {
        auto length = base64DecodedLength(text);
        check(length && *length == d->size());
        auto twice = base64Decode(base64Encode(std::span<const uint8_t>(*d)));
        check(twice && *twice == *d);
    }
    auto hex = hexDecode(hexLower(bytes));
    check(hex && Bytes(bytes.begin(), bytes.end()) == *hex);
    if (auto h = hexDecode(text)) {
        check(h->size() * 2 == text.size());
    }
    check(isValidUtf8(sanitizeUtf8(text)));
    if (isValidUtf8(text)) {
        check(sanitizeUtf8(text) == text);
    }
}

void logText(std::string_view text) {
    for (const std::string& line : {quoteForLog(text, 64), escapeForLog(text), shortID(text)}) {
        for (unsigned char c : line) {
            check(c >= 0x20 && c != 0x7f);
        }
        check(line.find("\xc2\x85") == std::string::npos);
        check(line.find("\xe2\x80\xa8") == std::string::npos);
        check(line.find("\xe2\x80\xa9") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    url(text);
    percent(text);
    codecs(text);
    logText(text);
    return 0;
}
