// The logger: one line on standard error, "2006/01/02 15:04:05 " and the text.
// PINs, hub tokens, API keys and passwords never reach it; host ids go through
// shortID first.
#pragma once

#include <string>
#include <string_view>

namespace quilla {

void logLine(std::string_view text);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// At most the first 8 characters of an id, for log lines.
std::string shortID(std::string_view id);

}  // namespace quilla
