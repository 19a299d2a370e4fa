// JSON as this system writes and reads it.
//
// Writing: one value and a line feed; "<", ">" and "&" inside strings as
// \u003c, \u003e, \u0026; record fields in the order they were set (Json keeps
// insertion order); map keys in ascending byte order (use sortedObject); bytes
// as standard Base64 with padding, null when absent; invalid UTF-8 is replaced,
// never thrown on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/strings.hpp"

namespace quilla {

using Json = nlohmann::ordered_json;

// One value and a line feed.
std::string writeJson(const Json& value);
// The same without the line feed (a WebSocket text message, an HTTP body part).
std::string writeJsonCompact(const Json& value);
// writeJson's text for a value that holds a secret (a PIN): made without a
// partial copy left behind in freed memory (each buffer the text outgrows is
// wiped). The caller wipes the text (wipeString) once it is sent.
std::string writeJsonWiping(const Json& value);

// The nesting of arrays and objects accepted in text from outside. Copying,
// comparing and writing a value recurse, so every value read is bounded.
inline constexpr size_t kJsonDepthLimit = 64;

// The events of one JSON text (nlohmann's SAX interface).
using JsonEvents = nlohmann::json_sax<Json>;

// The one way text from outside is read as JSON: exactly one value, blanks
// around it allowed, arrays and objects nested at most `maxDepth` deep (the
// limit is enforced as the text is read, so a deeper text costs no more than
// its first `maxDepth` levels). A NUL byte anywhere and anything but blanks
// after the value are errors. Nothing recurses, and the time is linear in the
// size of the text. Events go to `events`; when it refuses one (returns
// false) the error is "invalid JSON: refused" and the handler keeps its own
// reason. Errors say where and why the text is not JSON and never quote it
// (it may hold a PIN). Never throws.
Status readJson(std::string_view text, JsonEvents& events, size_t maxDepth = kJsonDepthLimit);

// The value of a JSON text, read by readJson. A key repeated in an object
// keeps its first place and takes its last value; objects of any number of
// keys are built in linear time.
Result<Json> parseJson(std::string_view text, size_t maxDepth = kJsonDepthLimit);

// parseJson that hands each string value (not the keys), as it is read, to
// `value` with its place among the string values in document order; what it
// returns stands in the result instead. The stream reader puts back the
// strings it held apart this way.
using JsonStringValue = std::function<Json(size_t index, std::string& text)>;
Result<Json> parseJson(std::string_view text, const JsonStringValue& value,
                       size_t maxDepth = kJsonDepthLimit);

// A copy with the keys of every object, at every depth, in ascending byte
// order (as a map is written).
Json sortedKeys(const Json& value);

// A map written as an object with keys in ascending byte order.
template <typename V>
Json sortedObject(const std::map<std::string, V>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) {  // std::map<std::string> is already byte-ordered
        out[k] = v;
    }
    return out;
}

// Bytes: Base64 text, or null when empty.
Json bytesToJson(const Bytes& b);
// Accepts a Base64 string, or null/absent as empty.
Result<Bytes> bytesFromJson(const Json& v);

// Moves a successful result into `out`, or passes its error on:
//   if (!(s = take(jsonString(j, "Label"), t.Label))) ...
template <typename T>
Status take(Result<T> r, T& out) {
    if (!r) {
        return std::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

// Field readers that leave the zero value for a missing key or null, as the
// system's decoder does, and fail on a value of the wrong type.
Result<std::string> jsonString(const Json& obj, std::string_view key);
Result<uint64_t> jsonUint(const Json& obj, std::string_view key);
Result<int64_t> jsonInt(const Json& obj, std::string_view key);
Result<bool> jsonBool(const Json& obj, std::string_view key);
Result<Bytes> jsonBytes(const Json& obj, std::string_view key);

}  // namespace quilla
