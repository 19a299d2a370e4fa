// A reader that takes JSON values one after another from a descriptor, as the
// agent and the PDF helper exchange them over pipes. It buffers ahead (so one
// stream needs exactly one reader), stops at a limit on all bytes read over
// its life as at the end of input, and moves long strings (a whole document
// in Base64) into the result instead of parsing them byte by byte; each byte
// of input is copied once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_buffer.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace quilla {

// A value read with its long Base64 strings decoded as they arrived: each
// such string stands in `value` as a binary value whose subtype is its place
// in `blobs`. Read its fields with decodedString and takeDecodedBytes.
struct DecodedJson {
    Json value;
    std::vector<ByteBuffer> blobs;
};

class JsonStreamReader {
  public:
    // Reads `fd` (not owned); after `limit` bytes reading stops as at end of
    // input. `name` names the stream in read errors ("read standard input: ...").
    JsonStreamReader(int fd, size_t limit, std::string name = "standard input");
    ~JsonStreamReader();
    JsonStreamReader(const JsonStreamReader&) = delete;
    JsonStreamReader& operator=(const JsonStreamReader&) = delete;

    // The next JSON value. "EOF" when the input ended before a value began,
    // "unexpected EOF" when it ended inside one.
    Result<Json> next();
    // The same, with every long string (64 KiB or more) that is standard
    // Base64 decoded while it is read: a document then never exists as text
    // and bytes at once. A string that turns out not to be Base64 stays text.
    Result<DecodedJson> nextDecoded();

    // For nextDecoded: a string of the member `key` of a top-level object
    // whose decoded bytes pass `maxBytes` fails with `error` as soon as they
    // do, without the rest of the input being read; so does every later
    // read. (Keys are compared as written, escapes and all.)
    void limitDecodedMember(std::string key, size_t maxBytes, std::string error);

    // Whether reading stopped at the limit rather than at the end of input:
    // a value cut short there ("unexpected EOF") was longer than the limit
    // allows.
    bool limitReached() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Parses a text that holds exactly one JSON value (blanks around it allowed),
// moving its long strings into the result as the reader does.
Result<Json> parseJsonMovingStrings(std::string text);

// A text field of an object of `m`, as jsonString reads it; a decoded string
// comes back as the Base64 text it was.
Result<std::string> decodedString(const DecodedJson& m, const Json& obj, std::string_view key);
// A byte field of an object of `m`, as jsonBytes reads it; a decoded string
// is moved out (so a second take finds it empty).
Result<ByteBuffer> takeDecodedBytes(DecodedJson& m, const Json& obj, std::string_view key);

// Moves the string member `key` of the object `obj` into `to`. An absent or
// null member leaves `to` as it was; a member of any other type fails with
// "json: field <key> is not a string".
Status moveStringField(Json& obj, const char* key, std::string& to);
// The same into a Secret: the member's bytes are copied, then wiped.
Status moveStringField(Json& obj, const char* key, Secret& to);

}  // namespace quilla
