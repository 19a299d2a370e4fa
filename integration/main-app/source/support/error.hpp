// Errors as values: a user-visible text, an optional machine-readable code, and
// an optional wrapped cause. No exception crosses an area's boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilla {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // Builds "prefix: %w"-style errors: every "%w" in `format` is replaced by the
    // cause's text, and the cause stays reachable through cause().
    static Error wrap(std::string_view format, Error cause);

    // Attaches a code from a named domain ("pkcs11", "errno", "pcsc", ...).
    Error& withCode(std::string_view domain, int64_t code);

    const std::string& text() const { return text_; }
    const char* what() const { return text_.c_str(); }
    const Error* cause() const { return cause_.get(); }

    // The first code of `domain` found on this error or its chain of causes.
    std::optional<int64_t> code(std::string_view domain) const;

  private:
    std::string text_;
    std::string domain_;
    std::optional<int64_t> code_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// Wraps a failed result's error: failWrap("parse XML failed: %w", r.error()).
inline std::unexpected<Error> failWrap(std::string_view format, Error cause) {
    return std::unexpected<Error>(Error::wrap(format, std::move(cause)));
}

// An error from errno with the C library's text: "open x: No such file or directory".
Error errnoError(std::string_view what, int err);

}  // namespace quilla
