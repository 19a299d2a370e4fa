// A small HTTP(S) client for one request with a time limit on the whole
// exchange (resolve, connect, TLS, request and reply). HTTPS checks the peer's
// certificate against the system's trust store and its host name.
#pragma once

#include <chrono>
#include <string>

#include "support/error.hpp"
#include "support/http_server.hpp"

namespace quilla::http {

struct ClientReply {
    int status = 0;
    Headers headers{};
    std::string body{};
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path?query or https://...
    Headers headers{};
    std::string body{};
    std::chrono::milliseconds timeout{10000};
    size_t bodyLimit = 8u << 20;  // a longer reply body is an error
};

Result<ClientReply> fetch(const ClientRequest& request);

}  // namespace quilla::http
