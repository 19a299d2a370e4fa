// The route table of the server kit and the rules every route shares: the
// path cleaning and its redirects, the Host, Origin, Fetch Metadata and
// native-only guards, the method check and the preflight reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/message.hpp"
#include "support/http/options.hpp"

namespace quilla {
class WsConnection;
}

namespace quilla::http {

inline constexpr std::string_view kNativeOnlyText = "Native app only";
inline constexpr std::string_view kMethodNotAllowedText = "Method not allowed";
inline constexpr std::string_view kNotFoundText = "404 page not found";

using Handler = std::function<void(const Request&, Response&)>;
// Serves one WebSocket connection on the connection's own thread; the
// connection closes when the handler returns (unless another thread still
// holds it). `upgrade` is the upgrade request (no body).
using WsHandler =
    std::function<void(const Request& upgrade, const std::shared_ptr<WsConnection>& ws)>;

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
    // The HTTP handler. A route may have it, `websocket`, or both.
    Handler handler;
    // WebSocket connections: an upgrade request goes here. Without `handler`
    // any other request gets 400 "Bad Request" (and ServerOptions::upgradeFailed).
    WsHandler websocket;
    // Largest WebSocket message of this route (0: ServerOptions::wsReadLimit).
    size_t wsReadLimit = 0;
    // Methods the handler takes; empty: any. Others get 405 "Method not allowed".
    std::vector<std::string> methods;
    // OPTIONS gets 204 with `headers` and no body (before the method check).
    bool preflight = false;
    // Headers on every reply of the route, the kit's 204 and 405 included.
    Headers headers;
    // Native-only guard: exactly `nativeMethod` (when not empty), no Origin (or
    // an empty one, or with `nativeOwnOrigin` one of the server's own
    // origins), "X-Quilla-Local" exactly "1", and when `nativeJsonBody` a
    // Content-Type starting with "application/json". Failing: 403 "Native app only".
    bool nativeOnly = false;
    std::string nativeMethod;
    bool nativeJsonBody = false;
    bool nativeOwnOrigin = false;
    // Origin guard (403 "Origin not allowed"). Routes with an origin rule that
    // applies to the request, and native-only routes, also refuse a request
    // whose Sec-Fetch-Site is present and neither "same-origin" nor "none"
    // (with the guard's own 403 text), or present twice: browsers send that
    // header on requests made for another site's page, an <img> or a form
    // included, which carry no Origin.
    OriginRule origin = OriginRule::Any;
    // Body limit of this route (0: the server's). A longer body gets
    // `tooLargeStatus` with `tooLargeText` and the connection is closed; an
    // announced Content-Length over the limit is refused before the body is read.
    size_t bodyLimit = 0;
    int tooLargeStatus = 413;
    std::string tooLargeText = "Request body too large";
    // The body carries a secret (a PIN): once the handler has returned (or
    // the request failed) the body and what the connection read of it are
    // zeroed, and a chunked body that grows leaves no copy behind.
    bool wipeBody = false;
};

// A route table. Registration order does not matter for matching (longest
// pattern wins); a second route with the same pattern replaces the first.
class Router {
  public:
    void add(Route route);
    void handle(std::string pattern, Handler handler);
    // The route registered under exactly `pattern`, to adjust it; or nullptr.
    Route* find(std::string_view pattern);
    // The route for a cleaned path, or nullptr.
    const Route* match(std::string_view path) const;
    // "/api/hub" when only the subtree "/api/hub/" is registered: the path with
    // a slash added; otherwise nullopt.
    std::optional<std::string> slashRedirect(std::string_view path) const;

  private:
    std::vector<Route> routes_;
};

// Percent-decodes a path ("%2e" and friends; '+' stays); nullopt for a broken escape.
std::optional<std::string> decodePath(std::string_view raw);
// Cleans a path as a multiplexer does: one leading slash, no empty, "." or
// ".." elements, and a trailing slash kept when the original had one.
std::string cleanPath(std::string_view path);

// Runs one request through a server's guards and route table without a
// socket (used by tests of route tables). Header rules that need the wire
// (duplicates, framing) are the session's.
Response dispatch(const ServerOptions& options, const Router& router, Request& request);

// A Location value and a short HTML page for a 301 to `path` (a decoded
// path) and `rawQuery`: the path is percent-encoded again and the page
// escapes what it quotes.
Response redirectTo(std::string_view path, std::string_view rawQuery, bool withPage);

}  // namespace quilla::http
