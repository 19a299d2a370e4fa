#include "support/error.hpp"

#include <cstring>

namespace quilla {

Error Error::wrap(std::string_view format, Error cause) {
    std::string text;
    const std::string& inner = cause.text();
    size_t pos = 0;
    bool replaced = false;
    while (pos < format.size()) {
        size_t at = format.find("%w", pos);
        if (at == std::string_view::npos) {
            text.append(format.substr(pos));
            break;
        }
        text.append(format.substr(pos, at - pos));
        text.append(inner);
        replaced = true;
        pos = at + 2;
    }
    if (!replaced) {
        text.append(": ");
        text.append(inner);
    }
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error& Error::withCode(std::string_view domain, int64_t code) {
    domain_ = domain;
    code_ = code;
    return *this;
}

std::optional<int64_t> Error::code(std::string_view domain) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->code_ && e->domain_ == domain) {
            return e->code_;
        }
    }
    return std::nullopt;
}

Error errnoError(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    Error e(std::move(text));
    e.withCode("errno", err);
    return e;
}

}  // namespace quilla
