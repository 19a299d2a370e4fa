// The helper's two message streams: one reader that takes JSON values one
// after another from a descriptor (buffering ahead, with a limit on all bytes
// read over the run), and the writer of single-line messages.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace quilla::pdfsign {

// Limit on everything the helper reads from standard input in one run.
inline constexpr size_t kStdinLimit = 41943040;

class JsonStreamReader {
  public:
    // Reads `fd` (not owned); after `limit` bytes reading stops as at end of input.
    JsonStreamReader(int fd, size_t limit);
    ~JsonStreamReader();
    JsonStreamReader(const JsonStreamReader&) = delete;
    JsonStreamReader& operator=(const JsonStreamReader&) = delete;

    // The next JSON value. "EOF" when the input ended before a value began,
    // "unexpected EOF" when it ended inside one. Long strings are moved, not
    // copied, into the result.
    Result<Json> next();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes one message (one JSON value and a line feed) to `fd`.
Status writeMessage(int fd, const Json& message);

// Writes {"pdf":"<Base64>","type":"result"} and a line feed, encoding the
// document in pieces so that no second full-size copy is ever held.
Status writeResultMessage(int fd, std::span<const uint8_t> pdf);

}  // namespace quilla::pdfsign
