/*
 * Headers are kept as a list in the order they were added and searched from the front without
 * regard to case, so the first of several equal names wins. header() turns a missing header and an
 * empty one into the same "", and a caller that must tell them apart asks hasHeader().
 */
#include "support/http/message.hpp"

#include <algorithm>

#include "support/http/detail.hpp"
#include "support/url.hpp"

namespace quilla::http {

using detail::equalFold;

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::string Request::header(std::string_view name) const {
    return findHeader(headers, name).value_or("");
}

bool Request::hasHeader(std::string_view name) const {
    return findHeader(headers, name).has_value();
}

std::string Request::queryValue(std::string_view name) const {
    // Parameter names, unlike header names, must match in case; the raw query is parsed anew on
    // each call.
    for (auto& [k, v] : parseQuery(query)) {
        if (k == name) {
            return v;
        }
    }
    return "";
}

void Response::set(std::string_view name, std::string value) {
    // Erasing before appending leaves one entry: set("Content-Type", b) over "content-type: a"
    // keeps only b, now last in the list.
    std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

void replyText(Response& res, int status, std::string_view text) {
    res.status = status;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body = std::string(text) + "\n";
}

// Leaves status as it stands, so a reply other than 200 needs it set separately.
void replyJson(Response& res, const Json& value) {
    res.set("Content-Type", "application/json");
    res.body = writeJson(value);
}

}  // namespace quilla::http
