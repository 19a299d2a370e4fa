// A small HTTP/1.1 server kit shared by the local API and the plugin bridges.
//
// Each accepted connection is served by a thread of its own, so a handler may
// block (a PIN window, a token worker, a child process) without holding up any
// other request. A server carries one route table; each route declares its
// methods, its guards and its body limit, and the kit applies them before the
// handler runs. The Host check and the list of the server's own origins are
// per server, so each listener keeps its own rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"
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

inline constexpr std::string_view kNativeOnlyText = "Native app only";
inline constexpr std::string_view kMethodNotAllowedText = "Method not allowed";

using Handler = std::function<void(const Request&, Response&)>;
// Takes over a connection whose request asks for "Upgrade: websocket": the
// request head (guards passed, no body read), the connection's descriptor
// (owned by the handler from now on) and any bytes the client sent after the head.
using UpgradeHandler = std::function<void(const Request&, UniqueFd, std::string leftover)>;

// Who may call a route that signs or changes state.
enum class OriginRule {
    Any,               // every origin (the bridges' portal routes, read-only routes)
    OwnOnly,           // no Origin header, an empty one, or one of the server's own origins
    OwnOnlyForWrites,  // OwnOnly for every method but GET, HEAD and OPTIONS
};

struct Route {
    // "/exact/path", or a subtree "/prefix/" that matches everything below it;
    // "/" takes every path no other route takes. The longest match wins.
    std::string pattern;
    Handler handler;
    // When set, requests with "Upgrade: websocket" go here instead of `handler`.
    UpgradeHandler upgrade;
    // Methods the handler takes; empty: any. Others get 405 "Method not allowed".
    std::vector<std::string> methods;
    // OPTIONS gets 204 with `headers` and no body (before the method check).
    bool preflight = false;
    // Headers on every reply of the route, the kit's 204 and 405 included.
    Headers headers;
    // Native-only guard: exactly `nativeMethod` (when not empty), no Origin (or
    // an empty one), "X-Quilla-Local" exactly "1", and when `nativeJsonBody`
    // a Content-Type starting with "application/json". Failing: 403 "Native app only".
    bool nativeOnly = false;
    std::string nativeMethod;
    bool nativeJsonBody = false;
    OriginRule origin = OriginRule::Any;
    // Body limit of this route (0: the server's). A longer body gets
    // `tooLargeStatus` with `tooLargeText` and the connection is closed.
    size_t bodyLimit = 0;
    int tooLargeStatus = 413;
    std::string tooLargeText = "Request body too large";
};

struct ServerOptions {
    // Accepted Host header values ("127.0.0.1:28765"); empty: any Host.
    std::vector<std::string> allowedHosts;
    // The server's own origins ("http://127.0.0.1:28765") for OriginRule routes.
    std::vector<std::string> ownOrigins;
    // Large enough for a 20 MiB document sent as Base64 inside JSON.
    size_t bodyLimit = 32u << 20;
    size_t headerLimit = 64u << 10;
    // Tag for the server's own log lines ("[API]").
    std::string logTag = "[HTTP]";
};

// A route table. Registration order does not matter for matching (longest
// pattern wins); a second route with the same pattern replaces the first.
class Router {
  public:
    void add(Route route);
    void handle(std::string pattern, Handler handler);
    // The route for a cleaned path, or nullptr.
    const Route* match(std::string_view path) const;
    // "/api/hub" when only the subtree "/api/hub/" is registered: the path with
    // a slash added; otherwise nullopt.
    std::optional<std::string> slashRedirect(std::string_view path) const;

  private:
    std::vector<Route> routes_;
};

// Percent-decodes a path ("%2e" and friends); nullopt for a broken escape.
std::optional<std::string> decodePath(std::string_view raw);
// Cleans a path as a multiplexer does: one leading slash, no empty, "." or
// ".." elements, and a trailing slash kept when the original had one.
std::string cleanPath(std::string_view path);

class Server {
  public:
    Server(ServerOptions options, Router router);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host:port (port 0: any free port).
    Status listen(const std::string& host, uint16_t port);
    // The bound port after a successful listen.
    uint16_t port() const;
    // Accepts connections until stop(); each gets a thread of its own.
    // Returns an error when accepting fails for another reason.
    Status serve();
    // listen, then serve.
    Status listenAndServe(const std::string& host, uint16_t port);
    // Ends serve(); connections already accepted finish on their own.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Runs one request through a server's guards and route table without a
// socket (used by the server itself and by tests of route tables).
Response dispatch(const ServerOptions& options, const Router& router, Request& request);

}  // namespace quilla::http
