// A small HTTP(S) client for one request with a time limit on the whole
// exchange (resolve, connect, TLS, request and reply). HTTPS checks the peer's
// certificate against the system's trust store and its host name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/http/message.hpp"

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

// A reply whose head arrived and whose body was then cut off or not finished
// in time fails with the code kReplyBodyCut of kHttpClientDomain; every other
// failure (no connection, no reply, a body over the limit) has no such code.
Result<ClientReply> fetch(const ClientRequest& request);
inline constexpr const char* kHttpClientDomain = "http-client";
inline constexpr int64_t kReplyBodyCut = 1;
bool replyBodyCut(const Error& error);

struct PoolOptions {
    size_t maxIdle = 100;        // idle connections kept in all
    size_t maxIdlePerHost = 50;  // idle connections kept per scheme, host and port
    std::chrono::milliseconds idleTimeout{90000};
};

// Keep-alive connections shared by many requests, safe for concurrent use:
// a request takes an idle connection to the same scheme, host and port (or
// opens one) and gives it back when the reply lets it. `request.timeout`
// covers the whole request: connect, TLS, sending, the reply head and body.
// Error texts never name the URL (its query may carry a secret).
class ClientPool {
  public:
    explicit ClientPool(PoolOptions options = {});
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    Result<ClientReply> fetch(const ClientRequest& request);
    // Idle connections kept right now (for tests).
    size_t idleConnections() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace quilla::http
