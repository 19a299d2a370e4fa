/*
 * Takes a request head through a fixed chain of checks, any of which can end it with an early
 * reply, and otherwise yields the route whose handler then runs. routeRequest() settles the host
 * first, then splits, decodes and cleans the path, asks the admit hook, matches the route table
 * and applies that route's own guards. It writes the path and query it settled on back into the
 * request, so the handler sees what the guards judged. dispatch() runs the whole chain for one
 * request.
 */
#include "support/http/router.hpp"

#include <algorithm>

#include "support/http/detail.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"

namespace quilla::http {

namespace {

bool isSafeMethod(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

}  // namespace

// Pointers returned by find() and match() point into routes_, and this may move or remove what
// they point to, so finish with them before adding another route.
void Router::add(Route route) {
    std::erase_if(routes_, [&](const Route& r) { return r.pattern == route.pattern; });
    routes_.push_back(std::move(route));
}

void Router::handle(std::string pattern, Handler handler) {
    Route r;
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    add(std::move(r));
}

Route* Router::find(std::string_view pattern) {
    for (auto& r : routes_) {
        if (r.pattern == pattern) {
            return &r;
        }
    }
    return nullptr;
}

const Route* Router::match(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        // A pattern ending in "/" is a prefix and also matches itself, but not the path without
        // the slash. With "/", "/api/" and "/api/hub" registered, the path "/api/hub" hits all
        // three, and the lengths 1, 5 and 8 pick the last. Two different patterns of equal length
        // cannot both hit one path, so ties need no rule.
        bool hit = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
        if (hit && (!best || r.pattern.size() > best->pattern.size())) {
            best = &r;
        }
    }
    return best;
}

std::optional<std::string> Router::slashRedirect(std::string_view path) const {
    if (path.ends_with('/')) {
        return std::nullopt;
    }
    std::string withSlash = std::string(path) + "/";
    // Both flags need the whole table, because an exact route for the path cancels the redirect
    // wherever it is registered.
    bool exact = false, subtree = false;
    for (const auto& r : routes_) {
        exact = exact || r.pattern == path;
        subtree = subtree || r.pattern == withSlash;
    }
    if (subtree && !exact) {
        return withSlash;
    }
    return std::nullopt;
}

std::optional<std::string> decodePath(std::string_view raw) {
    return percentDecode(raw);
}

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The bound includes path.size() so that the element after the last slash is handled too; i
    // then becomes size + 1 and the loop ends. "/a/./b//../c/" collects a and b, drops b at "..",
    // adds c and gives "/a/c/". A ".." with nothing left to drop is ignored, so "/../x" gives
    // "/x".
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view el = path.substr(i, slash - i);
        if (el == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!el.empty() && el != ".") {
            parts.push_back(el);
        }
        i = slash + 1;
    }
    std::string out;
    for (auto el : parts) {
        out += "/";
        out += el;
    }
    // Returns before the trailing-slash step, which would turn "/a/.." into "//" instead of "/".
    if (out.empty()) {
        return "/";
    }
    // A trailing slash (or a trailing "." / ".." element naming a folder) stays.
    if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
        out += "/";
    }
    return out;
}

Response redirectTo(std::string_view path, std::string_view rawQuery, bool withPage) {
    Response r;
    r.status = 301;
    // routeRequest() passes a cleaned path, which starts with exactly one slash; a Location
    // starting with "//" would be read as naming another host.
    std::string loc = pathEscape(path);
    if (!rawQuery.empty()) {
        // The query is still encoded as it was sent, so "%" is among the characters kept;
        // otherwise "a=%20" would go out as "a=%2520".
        loc += "?" + percentEncode(rawQuery, std::string(kPathKeep) + "?%");
    }
    r.set("Location", loc);
    if (withPage) {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"" + escapeMarkup(loc) + "\">Moved Permanently</a>.\n\n";
    }
    return r;
}

namespace detail {

// Guards and routing that need only the request head.
Routed routeRequest(const ServerOptions& options, const Router& router, Request& req) {
    Routed out;
    auto refuse = [&](int status, std::string_view text, const Headers& extra = {}) {
        Response r;
        // The extra headers go in first, so that replyText() replaces a Content-Type among them
        // instead of adding a second one.
        r.headers = extra;
        replyText(r, status, text);
        out.early = std::move(r);
    };
    // Security refusals leave a line in the log (request text escaped and cut).
    auto refuseLogged = [&](std::string_view text, std::string_view why,
                            const Headers& extra = {}) {
        logf("%s refused %s %s from %s: %.*s", options.logTag.c_str(),
             quoteForLog(req.method, 16).c_str(), quoteForLog(req.target).c_str(),
             req.remoteAddress.empty() ? "-" : req.remoteAddress.c_str(),
             static_cast<int>(why.size()), why.data());
        refuse(403, text, extra);
    };

    // An absolute-form target ("http://host/path") names the host itself,
    // and a server takes that authority for the request's host. It must be
    // the Host sent with it (or stands for a missing one), so that every
    // Host rule below, and the listener's own, checks it.
    std::string_view target = req.target;
    // Declared outside the block below because target becomes a view of it and is read until the
    // path has been split.
    std::string pathOfAbsolute;
    if (auto p = target.find("://"); p != std::string_view::npos && !target.starts_with("/")) {
        std::string scheme = toLowerAscii(target.substr(0, p));
        std::string_view rest = target.substr(p + 3);
        size_t end = std::min(rest.find_first_of("/?"), rest.size());
        std::string authority(rest.substr(0, end));
        rest.remove_prefix(end);
        // The texts are compared as they stand, apart from case: "h" and "h:80" do not agree, even
        // for http.
        bool hostAgrees = !req.hasHeader("Host") || equalFold(req.header("Host"), authority);
        if ((scheme != "http" && scheme != "https") || !hostAgrees) {
            logf("%s refused %s %s from %s: the target's host is not the Host %s",
                 options.logTag.c_str(), quoteForLog(req.method, 16).c_str(),
                 quoteForLog(req.target).c_str(),
                 req.remoteAddress.empty() ? "-" : req.remoteAddress.c_str(),
                 quoteForLog(req.header("Host"), 80).c_str());
            refuse(400, "Bad Request");
            return out;
        }
        if (!req.hasHeader("Host")) {
            req.headers.emplace_back("Host", authority);
        }
        // The path and query after the authority; "http://h" and "http://h?q" ask for "/".
        pathOfAbsolute = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
        target = pathOfAbsolute;
    }

    if (!options.allowedHosts.empty()) {
        // A missing Host reads as "" and is refused unless the list itself holds an empty entry.
        std::string host = req.header("Host");
        bool ok = std::any_of(options.allowedHosts.begin(), options.allowedHosts.end(),
                              [&](const std::string& h) { return equalFold(h, host); });
        if (!ok) {
            refuseLogged("Host not allowed", "Host " + quoteForLog(host, 80));
            return out;
        }
    }

    // The split comes before decoding, so an encoded question mark stays in the path: "/a%3Fb?c=1"
    // gives the path "/a?b" and the query "c=1".
    size_t qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    req.query =
        qmark == std::string_view::npos ? std::string() : std::string(target.substr(qmark + 1));
    auto decoded = decodePath(rawPath);
    // The slash is looked for in the raw text, so "*" and "%2Fa" are both refused. A decoded zero
    // byte is refused because code that takes the path as a C string would see it cut short there.
    if (!decoded || !rawPath.starts_with('/') || decoded->find('\0') != std::string::npos) {
        refuse(400, "Bad Request");
        return out;
    }
    // The comparison below is with the decoded text: "/%61" is served as "/a" without a redirect,
    // while "/a/%2e%2e/b" decodes to "/a/../b" and is sent to "/b".
    std::string clean = cleanPath(*decoded);
    bool page = req.method == "GET" || req.method == "HEAD";
    if (!options.redirectPaths) {
        clean = std::move(*decoded);
    } else if (clean != *decoded) {
        out.early = redirectTo(clean, req.query, page);
        return out;
    } else if (auto to = router.slashRedirect(clean)) {
        out.early = redirectTo(*to, req.query, page);
        return out;
    }
    req.path = clean;

    // Redirects and malformed targets have already returned, so the hook sees neither; it does see
    // paths that no route matches.
    if (options.admit) {
        if (auto refusal = options.admit(req)) {
            out.early = std::move(*refusal);
            return out;
        }
    }

    const Route* route = router.match(clean);
    if (!route) {
        refuse(404, kNotFoundText);
        return out;
    }
    // Set before the guards, so a refusal below leaves both route and early filled; a caller has
    // to look at early first.
    out.route = route;

    std::string origin = req.header("Origin");
    auto ownOrigin = [&] {
        return std::any_of(options.ownOrigins.begin(), options.ownOrigins.end(),
                           [&](const std::string& o) { return equalFold(o, origin); });
    };
    // Fetch Metadata: a browser names the site of the page a request was made for.
    // A header sent twice is read as a cross-site request: which of two a
    // guard reads must not decide whether it lets the request through.
    size_t siteHeaders = static_cast<size_t>(
        std::count_if(req.headers.begin(), req.headers.end(),
                      [](const auto& h) { return equalFold(h.first, "Sec-Fetch-Site"); }));
    std::string site =
        siteHeaders > 1 ? std::string("cross-site") : toLowerAscii(req.header("Sec-Fetch-Site"));
    // Only an absent header passes without a value. One that is present but empty gives site ""
    // with siteHeaders 1, and is refused.
    bool siteOk = siteHeaders == 0 || site == "same-origin" || site == "none";

    if (route->nativeOnly) {
        bool originOk = origin.empty() || (route->nativeOwnOrigin && ownOrigin());
        // The content type is tested as a prefix with case, so "application/json; charset=utf-8"
        // passes. The client gets the same text whichever condition failed; the log names the site
        // or the origin, and groups the rest under one reason.
        bool ok =
            (route->nativeMethod.empty() || req.method == route->nativeMethod) && originOk &&
            siteOk && req.hasHeader("X-Quilla-Local") && req.header("X-Quilla-Local") == "1" &&
            (!route->nativeJsonBody || req.header("Content-Type").starts_with("application/json"));
        if (!ok) {
            std::string why = !siteOk     ? "Sec-Fetch-Site " + quoteForLog(site, 40)
                              : !originOk ? "Origin " + quoteForLog(origin, 80)
                                          : "not the application shell";
            refuseLogged(kNativeOnlyText, why, route->headers);
            return out;
        }
    }
    if (route->origin == OriginRule::OwnOnly ||
        (route->origin == OriginRule::OwnOnlyForWrites && !isSafeMethod(req.method))) {
        bool originOk = origin.empty() || ownOrigin();
        if (!originOk || !siteOk) {
            std::string why = !siteOk ? "Sec-Fetch-Site " + quoteForLog(site, 40)
                                      : "Origin " + quoteForLog(origin, 80);
            refuseLogged("Origin not allowed", why, route->headers);
            return out;
        }
    }
    // Coming after the guards, this gives a foreign origin's OPTIONS on an OwnOnly route 403
    // rather than 204. Coming before the method check, it spares methods from having to list
    // OPTIONS.
    if (route->preflight && req.method == "OPTIONS") {
        Response r;
        r.headers = route->headers;
        r.status = 204;
        out.early = std::move(r);
        return out;
    }
    // Names are compared exactly, so a list with "GET" alone refuses HEAD.
    if (!route->methods.empty() && std::find(route->methods.begin(), route->methods.end(),
                                             req.method) == route->methods.end()) {
        refuse(405, kMethodNotAllowedText, route->headers);
        return out;
    }
    return out;
}

void runHandler(const ServerOptions& options, const Route& route, const Request& req,
                Response& res) {
    // Filled in before the handler runs, so that its set() can replace a route header.
    res.headers = route.headers;
    try {
        route.handler(req, res);
    } catch (const std::exception& e) {
        logf("%s handler %s failed: %s", options.logTag.c_str(), quoteForLog(req.path).c_str(),
             e.what());
        // Starts afresh so that nothing the handler had filled in before it threw mixes with the
        // error reply.
        res = Response();
        replyText(res, 500, "Internal Server Error");
    } catch (...) {
        logf("%s handler %s failed", options.logTag.c_str(), quoteForLog(req.path).c_str());
        res = Response();
        replyText(res, 500, "Internal Server Error");
    }
}

void upgradeFailed(const ServerOptions& options, const Request& req, const std::string& why) {
    // A hook replaces the log line, so it has to do any logging itself.
    if (options.upgradeFailed) {
        options.upgradeFailed(req, why);
    } else {
        logf("%s upgrade %s failed: %s", options.logTag.c_str(), quoteForLog(req.path).c_str(),
             why.c_str());
    }
}

}  // namespace detail

Response dispatch(const ServerOptions& options, const Router& router, Request& request) {
    detail::Routed r = detail::routeRequest(options, router, request);
    if (r.early) {
        return std::move(*r.early);
    }
    Response res;
    // No early reply means a route was matched, so the pointer is valid here. A route with only a
    // websocket handler gets 400 even for a genuine upgrade request, since there is no connection
    // to hand over.
    if (!r.route->handler) {
        detail::upgradeFailed(options, request, "not a WebSocket handshake");
        replyText(res, 400, "Bad Request");
        return res;
    }
    detail::runHandler(options, *r.route, request, res);
    return res;
}

}  // namespace quilla::http
