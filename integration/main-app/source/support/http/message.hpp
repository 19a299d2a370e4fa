// The request and the reply of the server kit (support/http/server.hpp): what
// a route's handler reads and writes, and the helpers that fill a reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace quilla::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compared without regard to case), or nullopt.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the raw request target
    std::string path;    // the decoded, cleaned path the route table matched
    std::string query;   // the raw query string, without "?"
    Headers headers;
    std::string body;  // read in full before the handler runs
    std::string remoteAddress;
    bool tls = false;  // whether the connection is TLS

    // The first value of a header, or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The first value of a query parameter (percent- and plus-decoded), or "".
    std::string queryValue(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every header of that name.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
};

// Plain-text reply: the text and a line feed, "text/plain; charset=utf-8"
// (replacing any content type set before).
void replyText(Response& res, int status, std::string_view text);
// One JSON value and a line feed with "Content-Type" "application/json".
void replyJson(Response& res, const Json& value);

}  // namespace quilla::http
