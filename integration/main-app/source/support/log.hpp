// The logger: one line on standard error, "2006/01/02 15:04:05 " and the text.
// PINs, hub tokens, API keys and passwords never reach it; host ids go through
// shortID first.
#pragma once

#include <string>
#include <string_view>

namespace quilla {

void logLine(std::string_view text);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// At most the first 8 bytes of an id, escaped as by escapeForLog.
std::string shortID(std::string_view id);

// Text that came from outside (a request target, a header, a message) made
// safe for one log line: in double quotes, with backslashes, quotes, control
// bytes and bytes above 0x7E escaped ("\n", "\r", "\t", "\xNN"), and cut after
// `limit` bytes of the text, noting how many bytes were left out.
std::string quoteForLog(std::string_view text, size_t limit = 200);

// The same escapes without the quotes, for a value a log line shows bare (a
// host id, a service's reply): valid UTF-8 above 0x7E stays as it is, double
// quotes stay, every other byte that could end or forge a line is escaped.
std::string escapeForLog(std::string_view text);

}  // namespace quilla
