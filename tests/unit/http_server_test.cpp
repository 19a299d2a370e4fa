/*
 * Hands requests straight to dispatch and checks the reply, then tests the text helpers, the
 * update reply and the status cache. The Tables fixture builds a fresh router and options for each
 * test, and call() turns a method, target and headers into a request for them. Tests that need
 * other rules change the options or a stored route first, since dispatch reads both on the call.
 * Handlers write a known word into the body, which shows which route answered; refusals show in
 * the status and text. The later tests are mostly tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "service/local_api.hpp"
#include "support/http/router.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace quilla::http {
namespace {

// A ".." that would climb above the root is dropped, so "/a/../../b" gives "/b". A final ".."
// leaves a directory, so "/a/b/.." gives "/a/" with its slash.
TEST(HttpPath, CleaningKeepsTrailingSlashAndDropsDotElements) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},           {"", "/"},          {"//a///b", "/a/b"},        {"/a/./b/", "/a/b/"},
        {"/a/../../b", "/b"}, {"/a/b/..", "/a/"}, {"/api/hub/", "/api/hub/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    }
    // decodePath gives no value for a cut-off escape or one with non-hex digits, so a caller must
    // test the result before using it.
    EXPECT_EQ(*decodePath("/a%2Eb%20c"), "/a.b c");
    EXPECT_FALSE(decodePath("/a%2"));
    EXPECT_FALSE(decodePath("/a%zz"));
}

// A table like the local API's: exact routes, a subtree, and "/".
struct Tables : ::testing::Test {
    Router router;
    // The port here is the one that the Host and Origin values in the tests are measured against.
    // Changing it means changing those strings and the default Host in call().
    ServerOptions options = localAPIOptions(28765);

    void SetUp() override {
        Route native;
        native.pattern = "/api/native";
        native.nativeOnly = true;
        native.nativeMethod = "POST";
        native.handler = [](const Request&, Response& r) { r.body = "native"; };
        router.add(native);

        // The copy keeps nativeOnly, the POST method and the handler, so a request that reaches
        // this route also answers "native". It differs in its pattern and in needing a JSON body.
        Route pin = native;
        pin.pattern = "/api/pin";
        pin.nativeJsonBody = true;
        router.add(pin);

        // OwnOnly guards the whole route, while the mode route below applies its origin rule just
        // to writes. The tests use the pair to tell the two rules apart.
        Route write;
        write.pattern = "/api/write";
        write.origin = OriginRule::OwnOnly;
        write.methods = {"POST"};
        write.headers = {{"Access-Control-Allow-Origin", "*"}};
        write.handler = [](const Request&, Response& r) { r.body = "written"; };
        router.add(write);

        Route mode;
        mode.pattern = "/api/mode";
        mode.origin = OriginRule::OwnOnlyForWrites;
        mode.methods = {"GET", "POST", "OPTIONS"};
        // With preflight set, an OPTIONS request is answered before the handler runs; otherwise
        // the body would read "mode OPTIONS".
        mode.preflight = true;
        mode.headers = {{"Access-Control-Allow-Origin", "*"}};
        mode.handler = [](const Request& q, Response& r) { r.body = "mode " + q.method; };
        router.add(mode);

        // The trailing slash makes this pattern cover the paths beneath it, and "/" takes whatever
        // no other pattern matches. Both echo the path, so a test can see how it was decoded and
        // cleaned.
        router.handle("/api/hub/", [](const Request& q, Response& r) { r.body = "hub " + q.path; });
        router.handle("/", [](const Request& q, Response& r) { r.body = "page " + q.path; });
    }

    // Sends one request through dispatch with the fixture's current options and router. A test
    // that needs a request with no Host at all must build it and call dispatch itself, because
    // this adds one.
    Response call(std::string method, std::string target, Headers headers = {}) {
        Request req;
        req.method = std::move(method);
        req.target = std::move(target);
        req.headers = std::move(headers);
        // Only a missing Host is filled in. An empty one stays as given, which lets the Host test
        // check that "" is refused.
        if (!req.hasHeader("Host")) {
            req.headers.emplace_back("Host", "127.0.0.1:28765");
        }
        return dispatch(options, router, req);
    }
};

TEST_F(Tables, HostMustNameTheAgentsOwnPort) {
    EXPECT_EQ(call("GET", "/", {{"Host", "localhost:28765"}}).status, 200);
    EXPECT_EQ(call("GET", "/", {{"Host", "LOCALHOST:28765"}}).status, 200);
    for (const char* host : {"evil.example:28765", "127.0.0.1", "127.0.0.1:28766", ""}) {
        Response r = call("GET", "/", {{"Host", host}});
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body, "Host not allowed\n");
    }
    // Another server's options need no Host rule.
    options.allowedHosts.clear();
    // An empty allowedHosts list turns the Host check off instead of refusing every host.
    EXPECT_EQ(call("GET", "/", {{"Host", "portal.example"}}).status, 200);
}

// The guard wants POST, X-Quilla-Local of exactly "1" and no Origin. An empty Origin counts as
// none, but "true" and "1 " with its trailing space are refused, so the value is not trimmed or
// read as a boolean.
TEST_F(Tables, NativeOnlyGuard) {
    Headers ok = {{"X-Quilla-Local", "1"}};
    EXPECT_EQ(call("POST", "/api/native", ok).body, "native");
    EXPECT_EQ(call("POST", "/api/native", {{"X-Quilla-Local", "1"}, {"Origin", ""}}).body,
              "native");
    struct Case {
        const char* method;
        Headers headers;
    } refused[] = {
        {"GET", ok},
        {"POST", {}},
        {"POST", {{"X-Quilla-Local", "true"}}},
        {"POST", {{"X-Quilla-Local", "1 "}}},
        {"POST", {{"X-Quilla-Local", "1"}, {"Origin", "http://127.0.0.1:28765"}}},
    };
    for (const auto& c : refused) {
        Response r = call(c.method, "/api/native", c.headers);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "Native app only\n");
        EXPECT_EQ(*findHeader(r.headers, "content-type"), "text/plain; charset=utf-8");
    }
    // The PIN route also wants a JSON body.
    EXPECT_EQ(call("POST", "/api/pin", ok).status, 403);
    EXPECT_EQ(
        call("POST", "/api/pin", {{"X-Quilla-Local", "1"}, {"Content-Type", "text/plain"}}).status,
        403);
    // Parameters after the media type are ignored, so the charset does not spoil the match.
    EXPECT_EQ(call("POST", "/api/pin",
                   {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json; charset=utf-8"}})
                  .body,
              "native");
}

// A request without Origin passes, as does one from localhost on the same port. The text "null" is
// an origin like other foreign ones and is refused, and so is the right address on a different
// port.
TEST_F(Tables, ForeignOriginsCannotWrite) {
    EXPECT_EQ(call("POST", "/api/write").body, "written");
    EXPECT_EQ(call("POST", "/api/write", {{"Origin", "http://localhost:28765"}}).body, "written");
    for (const char* origin : {"https://portal.example", "null", "http://127.0.0.1:28766"}) {
        Response r = call("POST", "/api/write", {{"Origin", origin}});
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_EQ(r.body, "Origin not allowed\n");
    }
    // Reads of a write-guarded route stay open to every origin; writes do not.
    EXPECT_EQ(call("GET", "/api/mode", {{"Origin", "https://portal.example"}}).body, "mode GET");
    EXPECT_EQ(call("POST", "/api/mode", {{"Origin", "https://portal.example"}}).status, 403);
}

// The agent's own page may call the USB token routes (nativeOwnOrigin), still
// with X-Quilla-Local; no other origin may.
TEST_F(Tables, NativeRoutesThatAdmitTheAgentsOwnPage) {
    // find returns a pointer to the route held by the router, so setting the flag changes what the
    // next dispatch sees. The fixture is rebuilt for each test, so the change does not reach
    // others.
    router.find("/api/pin")->nativeOwnOrigin = true;
    Headers json = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};
    for (const char* origin : {"", "http://127.0.0.1:28765", "http://localhost:28765"}) {
        Headers h = json;
        h.emplace_back("Origin", origin);
        EXPECT_EQ(call("POST", "/api/pin", h).body, "native") << origin;
    }
    // Scheme and port both count: https on the right port is refused, and so is http on port
    // 28766.
    for (const char* origin :
         {"http://127.0.0.1:28766", "https://127.0.0.1:28765", "null", "http://evil.example"}) {
        Headers h = json;
        h.emplace_back("Origin", origin);
        EXPECT_EQ(call("POST", "/api/pin", h).status, 403) << origin;
    }
    // The right Origin does not stand in for X-Quilla-Local; without that header the reply is
    // still 403.
    EXPECT_EQ(call("POST", "/api/pin",
                   {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:28765"}})
                  .status,
              403);
    // A route without the flag keeps the shell-only rule.
    EXPECT_EQ(
        call("POST", "/api/native", {{"X-Quilla-Local", "1"}, {"Origin", "http://127.0.0.1:28765"}})
            .status,
        403);
}

// Fetch Metadata: what a browser sends for another site's page is refused on
// every route that changes something, whatever the method; reads stay open.
TEST_F(Tables, RequestsMadeForOtherSitesCannotChangeAnything) {
    // On guarded writes just "same-origin" and "none" pass here. An empty value is refused, unlike
    // an empty Origin, and so is "same-site", since a sibling site is still another site.
    struct Case {
        const char* method;
        const char* path;
        Headers headers;
        int status;
    } cases[] = {
        {"POST", "/api/write", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", "/api/write", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"POST", "/api/write", {{"Sec-Fetch-Site", "Cross-Site"}}, 403},
        {"POST", "/api/write", {{"Sec-Fetch-Site", ""}}, 403},
        {"POST", "/api/write", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"POST", "/api/write", {{"Sec-Fetch-Site", "none"}}, 200},
        {"POST", "/api/mode", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"GET", "/api/mode", {{"Sec-Fetch-Site", "cross-site"}}, 200},
        {"POST", "/api/native", {{"X-Quilla-Local", "1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", "/api/native", {{"X-Quilla-Local", "1"}, {"Sec-Fetch-Site", "none"}}, 200},
        {"GET", "/settings", {{"Sec-Fetch-Site", "cross-site"}}, 200},
    };
    for (const auto& c : cases) {
        // The failure message prints the last header of the row, so each row must have at least
        // one header and keep Sec-Fetch-Site at the end.
        EXPECT_EQ(call(c.method, c.path, c.headers).status, c.status)
            << c.method << " " << c.path << " " << c.headers.back().second;
    }
}

// Two Sec-Fetch-Site headers read as a request made for another site,
// whichever value comes first.
TEST_F(Tables, ARepeatedSecFetchSiteIsCrossSite) {
    // The second pair is "none" twice, which would pass if sent once, so it is the repetition that
    // refuses it. Its lower-case name shows that header names are counted without regard to case.
    // The loop takes h by copy because the body adds a header to it.
    for (Headers h : {Headers{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
                      Headers{{"Sec-Fetch-Site", "none"}, {"sec-fetch-site", "none"}}}) {
        Response write = call("POST", "/api/write", h);
        EXPECT_EQ(write.status, 403) << h[0].second;
        EXPECT_EQ(write.body, "Origin not allowed\n");
        h.emplace_back("X-Quilla-Local", "1");
        EXPECT_EQ(call("POST", "/api/native", h).status, 403) << h[0].second;
    }
    // Reads stay open.
    EXPECT_EQ(
        call("GET", "/api/mode", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}).status,
        200);
}

// An absolute-form target names its host: it must be the Host sent, and the
// Host rules then check that one host.
TEST_F(Tables, AnAbsoluteFormTargetsHostIsCheckedAsTheHostIs) {
    // Rows with no headers get the default Host from call(), so a target naming another host or
    // port disagrees with it and ends as 400, ahead of the 403 of the Host rule. Scheme and host
    // ignore case, a missing path becomes "/", and ftp or a user part is refused.
    struct Case {
        const char* target;
        Headers headers;
        int status;
        const char* body;
    } cases[] = {
        {"http://127.0.0.1:28765/api/write", {}, 200, "written"},
        {"HTTP://LOCALHOST:28765/api/write", {{"Host", "localhost:28765"}}, 200, "written"},
        {"http://127.0.0.1:28765", {}, 200, "page /"},
        {"http://127.0.0.1:28765?x=1", {}, 200, "page /"},
        {"http://evil.example/api/write", {}, 400, "Bad Request\n"},
        {"http://evil.example:28765/api/status", {}, 400, "Bad Request\n"},
        {"http://127.0.0.1:28766/api/write", {}, 400, "Bad Request\n"},
        {"ftp://127.0.0.1:28765/api/write", {}, 400, "Bad Request\n"},
        {"http://user@127.0.0.1:28765/api/write", {}, 400, "Bad Request\n"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Without a Host header the target's host stands for it, and is checked.
    Request bare;
    // This goes to dispatch directly, since call() would add a Host that disagrees with the target
    // and give 400. With no Host to disagree with, the foreign name gets as far as the Host rule
    // and its 403.
    bare.method = "GET";
    bare.target = "http://evil.example/api/mode";
    EXPECT_EQ(dispatch(options, router, bare).status, 403);
    // Starting from an empty Request keeps headers and other fields of the last call out of this
    // one.
    bare = Request();
    bare.method = "GET";
    bare.target = "http://127.0.0.1:28765/api/mode";
    EXPECT_EQ(dispatch(options, router, bare).body, "mode GET");
    // A listener-wide rule sees the same host.
    options.allowedHosts.clear();
    // An admit function returns nullopt to let the request go on, or a Response that ends it. It
    // reads the Host header here although the test sets none, so dispatch must have put the
    // target's host there first.
    options.admit = [](const Request& q) -> std::optional<Response> {
        if (q.header("Host") == "portal.example") {
            return std::nullopt;
        }
        Response no;
        replyText(no, 403, "Forbidden");
        return no;
    };
    bare = Request();
    bare.method = "GET";
    bare.target = "https://portal.example/api/mode";
    EXPECT_EQ(dispatch(options, router, bare).status, 200);
    bare = Request();
    bare.method = "GET";
    bare.target = "https://evil.example/api/mode";
    EXPECT_EQ(dispatch(options, router, bare).status, 403);
}

TEST_F(Tables, RedirectsEscapeWhatTheyQuote) {
    // The path is decoded, cleaned and encoded again, which turns %0d%0a into %0D%0A. Were the
    // decoded CR and LF written as they are, they would end the Location line and start a new
    // header.
    Response r = call("GET", "/api//%22%3E%3Cscript%3E%0d%0aX:%20y?a=%3C&b=\"<");
    EXPECT_EQ(r.status, 301);
    std::string loc = *findHeader(r.headers, "Location");
    // The query is not decoded: %3C stays as sent, and just the raw quote and angle bracket are
    // escaped. In the HTML body the ampersand must also become &amp;.
    EXPECT_EQ(loc, "/api/%22%3E%3Cscript%3E%0D%0AX:%20y?a=%3C&b=%22%3C");
    EXPECT_EQ(r.body,
              "<a href=\"/api/%22%3E%3Cscript%3E%0D%0AX:%20y?a=%3C&amp;b=%22%3C\">Moved "
              "Permanently</a>.\n\n");
    // POST gets no page.
    EXPECT_EQ(call("POST", "//x").body, "");
}

TEST_F(Tables, MethodsAndPreflight) {
    // The 405 still carries the route's own headers, so a page on another origin can read the
    // refusal.
    Response r = call("GET", "/api/write");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_EQ(*findHeader(r.headers, "Access-Control-Allow-Origin"), "*");
    r = call("OPTIONS", "/api/mode");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(*findHeader(r.headers, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(call("DELETE", "/api/mode").status, 405);
}

TEST_F(Tables, CleaningRedirectsAndSubtrees) {
    // Cleaning drops the empty element and lets ".." remove "native", which leaves /api/write, and
    // the query follows unchanged. The redirect is sent before a route's guards or handler come
    // into play.
    Response r = call("GET", "/api//native/../write?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(*findHeader(r.headers, "Location"), "/api/write?x=1");
    // A path that lacks only the slash of a subtree pattern is redirected to it, for POST as well
    // as GET.
    r = call("POST", "/api/hub?page=2");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(*findHeader(r.headers, "Location"), "/api/hub/?page=2");
    EXPECT_EQ(call("GET", "/api/hub/api/hosts").body, "hub /api/hub/api/hosts");
    // Routes are matched on the decoded path: %6D is "m", so this finds /api/mode.
    EXPECT_EQ(call("GET", "/api/%6Dode").body, "mode GET");
    EXPECT_EQ(call("GET", "/settings").body, "page /settings");
    EXPECT_EQ(call("GET", "/a%zz").status, 400);
    EXPECT_EQ(call("GET", "http://127.0.0.1:28765/settings?x").body, "page /settings");
}

TEST_F(Tables, WithoutPathRedirectsPathsAreRoutedAsSent) {
    options.redirectPaths = false;
    // Without cleaning, this path matches neither native nor write and falls to "/". Decoding
    // still happens, as "/%2F" shows by arriving as "//", and /api/hub without its slash no longer
    // leads to the subtree.
    EXPECT_EQ(call("GET", "/api//native/../write?x=1").body, "page /api//native/../write");
    EXPECT_EQ(call("GET", "//").body, "page //");
    EXPECT_EQ(call("GET", "/%2F").body, "page //");
    EXPECT_EQ(call("POST", "/api/hub?page=2").body, "page /api/hub");
    EXPECT_EQ(call("GET", "/api/hub/x").body, "hub /api/hub/x");
    // An admission rule sees the path as sent.
    options.admit = [](const Request& q) -> std::optional<Response> {
        // The path holds no query, so "/?x=1" is admitted as "/". "/./" would be the same page
        // once cleaned, but here it is compared as it stands and gets 404.
        if (q.path == "/") {
            return std::nullopt;
        }
        Response r;
        replyText(r, 404, kNotFoundText);
        return r;
    };
    EXPECT_EQ(call("GET", "/?x=1").body, "page /");
    EXPECT_EQ(call("GET", "/./").status, 404);
    EXPECT_EQ(call("GET", "//").status, 404);
}

TEST_F(Tables, AThrowingHandlerIsA500NotACrash) {
    // The exception must be caught within dispatch; if it got out, the test would fail before the
    // status could be compared.
    router.handle("/boom", [](const Request&, Response&) { throw std::runtime_error("x"); });
    EXPECT_EQ(call("GET", "/boom").status, 500);
}

TEST(LogText, RequestTextIsEscapedAndCut) {
    // The limit counts input bytes, not escaped ones, so "abcdef" cut at 3 reports 3 more bytes.
    // Bytes outside ASCII are written as \x escapes one by one. The case with a zero byte passes
    // its length of 6, since a plain literal would end at that byte.
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"/api/status", 200, "\"/api/status\""},
        {"a\r\nb\tc\\d\"e", 200, "\"a\\r\\nb\\tc\\\\d\\\"e\""},
        {std::string("\x1b[2J\0\x7f", 6), 200, "\"\\x1b[2J\\x00\\x7f\""},
        {"Nguy\xe1\xbb\x85n", 200, "\"Nguy\\xe1\\xbb\\x85n\""},
        {"abcdef", 3, "\"abc\"... (3 more bytes)"},
        {"", 10, "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteForLog(c.in, c.limit), c.out) << c.in;
    }
}

TEST(LogText, BareValuesKeepTheirTextButNeverALineBreak) {
    // shortID cuts to eight bytes first and escapes afterwards, so "a\nFORGED", exactly eight
    // bytes, comes out whole and one character longer. There are no surrounding quotes, so a quote
    // stays bare while a backslash is doubled. One literal is split before its "b" because the hex
    // escape would otherwise take that letter as another digit.
    struct Case {
        std::string in, escaped, id;
    } cases[] = {
        {"0123456789abcdef", "0123456789abcdef", "01234567"},
        {"a\nFORGED", "a\\nFORGED", "a\\nFORGED"},
        {"\r\n\t\\\"", "\\r\\n\\t\\\\\"", "\\r\\n\\t\\\\\""},
        // Vietnamese stays readable; C1 controls and U+2028/U+2029 do not.
        {"Nguy\xe1\xbb\x85n", "Nguy\xe1\xbb\x85n", "Nguy\xe1\xbb\x85n"},
        {"a\xc2\x85"
         "b\xe2\x80\xa8\xe2\x80\xa9",
         "a\\xc2\\x85b\\xe2\\x80\\xa8\\xe2\\x80\\xa9", "a\\xc2\\x85b\\xe2\\x80\\xa8\\xe2"},
        {std::string("\0\x7f\xff", 3), "\\x00\\x7f\\xff", "\\x00\\x7f\\xff"},
        // Eight bytes of an id can end inside a character.
        {"abcdefg\xe1\xbb\x85", "abcdefg\xe1\xbb\x85", "abcdefg\\xe1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeForLog(c.in), c.escaped) << c.in;
        EXPECT_EQ(shortID(c.in), c.id) << c.in;
    }
}

TEST(PercentDecode, StrictAndWithPlus) {
    // A plus stays a plus unless the second argument is true, since it stands for a space in
    // queries but not in paths.
    EXPECT_EQ(*percentDecode("/a%2Fb+c%20"), "/a/b+c ");
    EXPECT_EQ(*percentDecode("a+b", true), "a b");
    for (const char* broken : {"%", "%2", "%zz", "a%g1"}) {
        EXPECT_FALSE(percentDecode(broken)) << broken;
    }
}

TEST(HttpRequest, QueryValuesAreDecodedAndTheFirstWins) {
    Request r;
    // Names and values are split before decoding, so the %3D inside the first url does not act as
    // a separator. A name without "=" and a missing name both give "", so this call cannot tell
    // them apart.
    r.query = "url=https%3A%2F%2Fa.example%2F%3Fq%3D1&url=second&b=a+b&flag";
    EXPECT_EQ(r.queryValue("url"), "https://a.example/?q=1");
    EXPECT_EQ(r.queryValue("b"), "a b");
    EXPECT_EQ(r.queryValue("flag"), "");
    EXPECT_EQ(r.queryValue("none"), "");
}

}  // namespace
}  // namespace quilla::http

namespace quilla {
namespace {

TEST(UpdateCheck, VersionTextDecidesTheReply) {
    const std::string base = "https://updates.example";
    auto ok = [](std::string body) {
        return Result<http::ClientReply>(http::ClientReply{200, {}, std::move(body)});
    };
    // The reply when no usable version was found: it has neither latestVersion nor downloadURL, so
    // a reader must not count on those keys.
    const std::string none = "{\"currentVersion\":\"2.5.0\",\"hasUpdate\":false}\n";
    EXPECT_EQ(writeJson(updateCheckReply(ok(" 2.5.0\n"), base)),
              "{\"currentVersion\":\"2.5.0\",\"downloadURL\":\"https://updates.example/qusign/"
              "down\",\"hasUpdate\":false,\"latestVersion\":\"2.5.0\"}\n");
    // 2.4.9 is lower than the current 2.5.0 and still sets hasUpdate, so the versions are compared
    // for difference, not for order.
    EXPECT_EQ(updateCheckReply(ok("2.4.9"), base)["hasUpdate"], true);
    EXPECT_EQ(updateCheckReply(ok("2.6.0"), base)["latestVersion"], "2.6.0");
    // A 200 reply can still be an error page, so text that does not look like a version is treated
    // as no answer. Blank text and a run of 16 digits are turned down too.
    for (const char* body :
         {"", "  \n", "1234567890123456", "Not Found", "<HTML>", "<!DOCTYPE x>", "error 404"}) {
        EXPECT_EQ(writeJson(updateCheckReply(ok(body), base)), none) << body;
    }
    // The status is looked at before the body: a valid 2.6.0 sent with a 500 is ignored, and a
    // failed request gives the same reply.
    EXPECT_EQ(writeJson(updateCheckReply(http::ClientReply{500, {}, "2.6.0"}, base)), none);
    EXPECT_EQ(writeJson(updateCheckReply(fail("dial tcp: refused"), base)), none);
}

TEST(OpenBrowser, OnlyAbsoluteWebAddresses) {
    for (const char* url : {"https://a.example/x?y=1", "HTTP://127.0.0.1:28765/", "hTtPs://b"}) {
        EXPECT_TRUE(isBrowsableURL(url)) << url;
    }
    for (const char* url :
         {"", "file:///etc/hosts", "javascript:alert(1)", "http:///path", "/relative",
          "https://a b", "https://a\n", "ftp://a.example", "--help"}) {
        EXPECT_FALSE(isBrowsableURL(url)) << url;
    }
}

}  // namespace
}  // namespace quilla

namespace quilla {
namespace {

// The cached status body is byte for byte what encoding each status gives,
// and a new revision begins exactly when anything in the status changes,
// the elapsed counters included.
TEST(StatusReplyCache, SameBytesAndANewRevisionOnEveryChange) {
    TokenStatus base;
    base.Connected = true;
    base.TokenLabel = "Token";
    base.CertSubject = "Nguyễn Văn A";
    // The changes below index Readers[0] and Drivers[0], so the base status needs one of each.
    base.Readers = {{"Reader 0", true}};
    base.ScanProgress.Drivers = {{"libsofthsm2.so", 12, 1, ""}};
    StatusReplyCache cache;
    auto first = cache.encode(base);
    EXPECT_EQ(*first, writeJson(toJson(base)));
    // This compares the returned handles, not the text, so a fresh encoding with equal bytes would
    // fail it.
    EXPECT_EQ(cache.encode(base), first);  // the same bytes, not encoded again
    EXPECT_EQ(cache.revision(), 1u);

    struct Change {
        const char* what;
        std::function<void(TokenStatus&)> apply;
    };
    // Each entry alters one field, so a field left out of the comparison of statuses shows up
    // under its own name. A new status field needs an entry here.
    std::vector<Change> changes = {
        {"token", [](TokenStatus& s) { s.Connected = false; }},
        {"reader", [](TokenStatus& s) { s.Readers[0].Present = false; }},
        {"reader error", [](TokenStatus& s) { s.ReaderError = "PC/SC: 0x8010001d"; }},
        {"scan", [](TokenStatus& s) { s.ScanProgress.Drivers[0].DurationMS = 13; }},
        {"scan elapsed", [](TokenStatus& s) { s.ScanProgress.DurationMS = 1001; }},
        {"signing", [](TokenStatus& s) { s.SignActivity.Phase = "pin"; }},
        {"signing elapsed", [](TokenStatus& s) { s.SignActivity.Elapsed = 2; }},
        {"mode", [](TokenStatus& s) { s.SignMode = "online"; }},
        {"error", [](TokenStatus& s) { s.Error = "Chưa nhận được USB Token"; }},
    };
    uint64_t revision = cache.revision();
    for (const auto& c : changes) {
        TokenStatus changed = base;
        c.apply(changed);
        // Stops if the two statuses compare equal, since the checks after it would then say
        // nothing about this field.
        ASSERT_NE(changed, base) << c.what;
        auto body = cache.encode(changed);
        EXPECT_EQ(*body, writeJson(toJson(changed))) << c.what;
        EXPECT_EQ(cache.revision(), ++revision) << c.what;
        // Going back to an earlier status counts as a change too, so each round adds two
        // revisions: nine changes take the count from 1 to 19. The first body is still read here,
        // so later encodes must leave it intact.
        EXPECT_EQ(*cache.encode(base), *first) << c.what;  // and back
        EXPECT_EQ(cache.revision(), ++revision) << c.what;
    }
}

}  // namespace
}  // namespace quilla
