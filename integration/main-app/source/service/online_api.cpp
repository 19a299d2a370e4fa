/*
 * Adds three routes to the local API: registering this machine as a token host at the hub, reading
 * or switching the signing mode, and forwarding requests under /api/hub/ to the hub. Registration
 * answers at once and does its work on a detached thread, which leaves its outcome in the shared
 * host variables under globalHostMu. An atomic flag, claimed by the route and released by that
 * thread, admits one registration at a time. The proxy handler keeps one client pool for all its
 * requests.
 */
#include "service/online_api.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "platform/host_name.hpp"
#include "platform/settings.hpp"
#include "support/codec.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"
#include "token/globals.hpp"
#include "token/reader.hpp"
#include "token/services.hpp"
#include "token/signing_mode.hpp"

namespace quilla {

namespace {

using Clock = std::chrono::steady_clock;

// Bodies of the two JSON routes are a few short strings; the proxy's are the
// hub's small JSON requests.
constexpr size_t kJsonBodyLimit = 64u << 10;
// Requests to the hub may be up to 1 MiB and its replies up to 8 MiB.
constexpr size_t kProxyBodyLimit = 1u << 20;
constexpr size_t kProxyReplyLimit = 8u << 20;

// At most one host registration runs at a time. The route claims it without
// waiting; the registration's own thread releases it, so it is a flag, not a
// mutex owned by one thread.
std::atomic<bool> globalHostRegisterMu{false};

// Removes every slash at the end, so joining with a path that starts with "/" never doubles it.
std::string withoutTrailingSlash(std::string url) {
    while (url.ends_with('/')) {
        url.pop_back();
    }
    return url;
}

// "1.234ms", "10.002s": the elapsed time of a proxied request in the log.
std::string elapsedText(Clock::duration d) {
    double ms = std::chrono::duration<double, std::milli>(d).count();
    return ms < 1000 ? strformat("%.3fms", ms) : strformat("%.3fs", ms / 1000);
}

// A string member of a request body; anything else counts as empty.
std::string bodyText(const Json& body, const char* key) {
    if (!body.is_object()) {
        return {};
    }
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid JSON and JSON that is not an object both become an empty object, so callers see missing
// members instead of an error.
Json parsedBody(const std::string& body) {
    auto j = parseJson(body);
    return j && j->is_object() ? std::move(*j) : Json::object();
}

// The registration's task: replaces this machine's token host with one that
// uses `token`, unless the running one already does and is connected.
void runHostRegistration(const std::string& hubURL, const std::string& token) {
    bool repeat = false;
    std::shared_ptr<TokenHostMode> old;
    {
        std::lock_guard lock(globalHostMu);
        // The same token on a live connection changes nothing. A host that has lost its connection
        // is replaced even when the token is the same.
        if (globalHostMode && globalHostMode->IsConnected() && globalHostMode->UsesToken(token)) {
            repeat = true;
        } else if (globalHostMode) {
            globalHostMode->Stop();
            // Moved out so that the last reference is dropped after the lock is released, and the
            // host's destructor does not run under globalHostMu.
            old = std::move(globalHostMode);
        }
    }
    old.reset();  // its tasks end on their own once stopped

    if (!repeat) {
        std::shared_ptr<TokenReader> reader;
        if (globalTokenSvc) {
            if (auto r =
                    NewTokenReader(globalTokenSvc->dllPath(), globalTokenSvc->tokenTimings())) {
                reader = std::move(*r);
            }
        }
        // Reached when there is no token service or its driver library gives no reader. The
        // previous host has already been stopped by then, so the machine is left without one.
        if (!reader) {
            std::lock_guard lock(globalHostMu);
            globalHostError = kHostNoDriver;
        } else {
            std::string name = machineHostName();
            if (name.empty()) {
                name = kFallbackHostName;
            }
            auto host = std::make_shared<TokenHostMode>(hubURL, randomHex(16), name, token, reader);
            {
                std::lock_guard lock(globalHostMu);
                // Published before Start, so the new host can be seen while it is still
                // connecting. The lock is not held during Start, which keeps readers of the host
                // state from waiting for it.
                globalHostMode = host;
            }
            Status st = host->Start();
            if (!st) {
                {
                    std::lock_guard lock(globalHostMu);
                    globalHostError = st.error().text();
                }
                logf("[ONLINE] ⚠️ Lỗi khởi động Host Mode: %s", st.error().what());
            } else {
                // Start succeeding only means the request is on its way; the hub's confirmation
                // comes later.
                logLine("[ONLINE] Đã gửi đăng ký USB Token; đang chờ Hub xác nhận");
            }
        }
    }

    // Both in one step: whoever reads "not connecting" can start the next one.
    std::lock_guard lock(globalHostMu);
    globalHostPending = false;
    globalHostRegisterMu.store(false);
}

void serveRegisterHost(const std::string& hubURL, const http::Request& req, http::Response& res) {
    if (req.method != "POST") {
        http::replyJson(res, Json{{"success", false}, {"error", "POST only"}});
        return;
    }
    std::string token = bodyText(parsedBody(req.body), "token");
    bool expected = false;
    // The exchange claims the slot in one step, so of two simultaneous requests exactly one goes
    // on. The other gets a success reply, but its token is ignored.
    if (!globalHostRegisterMu.compare_exchange_strong(expected, true)) {
        http::replyJson(res, Json{{"success", true}, {"message", kHostStillRegistering}});
        return;
    }
    {
        // Set before the thread starts, because the thread clears the pending mark itself; done
        // afterwards, this could overwrite the result of a quick registration.
        std::lock_guard lock(globalHostMu);
        globalHostPending = true;
        globalHostError.clear();
    }
    try {
        // Captures copies, as the request is gone by the time the detached thread uses them.
        std::thread([hubURL, token] { runHostRegistration(hubURL, token); }).detach();
    } catch (const std::exception& e) {
        // Without a thread nobody else would release the claim, and later registrations would be
        // refused for good. The reason stays in globalHostError, while the reply below is the same
        // as for a started one.
        std::lock_guard lock(globalHostMu);
        globalHostPending = false;
        globalHostError = e.what();
        globalHostRegisterMu.store(false);
    }
    http::replyJson(res, Json{{"success", true}, {"message", kHostRegistering}});
}

// Goes online only with mode "online" and both hostId and token present. Every other body, an
// empty or malformed one included, selects local mode, so the caller should read the returned
// mode.
std::string switchSignMode(const std::string& hubURL, const Json& body) {
    std::string mode = bodyText(body, "mode");
    std::string hostID = bodyText(body, "hostId");
    std::string token = bodyText(body, "token");
    if (mode == "online" && !hostID.empty() && !token.empty()) {
        // Connects in the background; the previous client is closed after
        // the mode lock is released.
        setSigningModeOnline(NewRemoteTokenReader(hubURL, token, hostID));
        // Raised before the nudge, so whoever reacts to the nudge already finds the new number.
        hardwareRevision.fetch_add(1);
        smartCardChanges.nudge();
        saveRemoteConfig(hostID, token);
        logf("[MODE] 🌐 Chuyển sang chế độ KÝ ONLINE → Host: %s", shortID(hostID).c_str());
        return "online";
    }
    // The remote settings saved by an earlier online switch are not touched here.
    setSigningModeLocal();
    hardwareRevision.fetch_add(1);
    smartCardChanges.nudge();
    logLine("[MODE] 🔌 Chuyển sang chế độ KÝ LOCAL (USB Token)");
    return "local";
}

void serveSignMode(const std::string& hubURL, const http::Request& req, http::Response& res) {
    if (req.method == "POST") {
        std::string mode = switchSignMode(hubURL, parsedBody(req.body));
        http::replyJson(res, Json{{"mode", mode}, {"success", true}});
        return;
    }
    http::replyJson(res, signModeState(hubURL));
}

void serveHubProxy(const std::shared_ptr<http::ClientPool>& pool, const std::string& hubURL,
                   std::chrono::milliseconds timeout, const http::Request& req,
                   http::Response& res) {
    http::ClientRequest out;
    out.method = req.method;
    out.url = hubProxyTarget(hubURL, req.path, req.query);
    out.timeout = timeout;
    // Caps what a hub reply may occupy, since it is held whole in memory before being passed on.
    out.bodyLimit = kProxyReplyLimit;
    out.headers.emplace_back("Content-Type", "application/json");
    // Besides the fixed content type, this is the only request header passed on, and only when it
    // is not empty.
    if (std::string auth = req.header("Authorization"); !auth.empty()) {
        out.headers.emplace_back("Authorization", auth);
    }
    // Other methods, DELETE among them, are forwarded without their body.
    if (req.method == "POST" || req.method == "PUT") {
        out.body = req.body;
    }
    // The logged path leaves out the query string, which the target URL does carry.
    std::string logPath = pathEscape(req.path.substr(std::string_view("/api/hub").size()));
    if (logPath.empty()) {
        logPath = "/";
    }

    // Checked before the request is sent, so a misconfigured hub address gives a 500 of its own
    // and not a connection error.
    if (!parseUrl(out.url)) {
        http::replyText(res, 500, "invalid hub URL");
        return;
    }
    auto start = Clock::now();
    Result<http::ClientReply> reply = pool->fetch(out);
    std::string elapsed = elapsedText(Clock::now() - start);
    if (!reply) {
        logf("[PROXY] ❌ %s %s err: %s (%s)", req.method.c_str(), logPath.c_str(),
             reply.error().what(), elapsed.c_str());
        http::replyJson(
            res, Json{{"error", kHubNoAnswerPrefix + reply.error().text()}, {"success", false}});
        return;
    }
    logf("[PROXY] ✅ %s %s (%d) in %s", req.method.c_str(), logPath.c_str(), reply->status,
         elapsed.c_str());
    // An error status from the hub is still an answer and passes through unchanged; only a failed
    // exchange takes the branch above. The body is always labelled as JSON.
    res.status = reply->status;
    res.set("Content-Type", "application/json");
    res.body = std::move(reply->body);
}

}  // namespace

// Hub base "H/" with path "/api/hub/v1/a" and query "x=1" gives "H/v1/a?x=1". The path is escaped
// here, while the query is expected in raw form and appended as it is.
std::string hubProxyTarget(const std::string& hubURL, const std::string& path,
                           const std::string& rawQuery) {
    std::string_view rest = path;
    if (rest.starts_with("/api/hub")) {
        rest.remove_prefix(std::string_view("/api/hub").size());
    }
    std::string url = withoutTrailingSlash(hubURL) + pathEscape(rest);
    if (!rawQuery.empty()) {
        url += "?" + rawQuery;
    }
    return url;
}

// Host state and signing mode come from two separate snapshots, so a change between them can show
// in one and not yet in the other. The remoteHost member is present only when a remote reader is
// set.
Json signModeState(const std::string& hubURL) {
    LocalHostState host = localHostState();
    SigningModeSnapshot mode = snapshotSigningMode();
    Json j = Json::object();
    j["hostConnecting"] = host.pending;
    j["hostError"] = host.lastError;
    j["hostOnline"] = host.online;
    j["hubURL"] = hubURL;
    j["mode"] = mode.mode;
    j["remoteConnected"] = mode.remote != nullptr;
    if (mode.remote) {
        j["remoteHost"] = mode.remote->GetHostID();
    }
    return j;
}

void registerOnlineAPI(http::Router& router, const OnlineAPIOptions& options) {
    // Resolved once at registration and copied into each handler, so the handlers do not depend on
    // `options` staying alive, and a later change of the address has no effect on them.
    const std::string hubURL = options.hubURL.empty() ? hubBaseURL() : options.hubURL;

    http::Route registerHost;
    registerHost.pattern = "/api/register-host";
    registerHost.preflight = true;
    registerHost.headers = {{"Content-Type", "application/json"},
                            {"Access-Control-Allow-Origin", "*"}};
    registerHost.origin = http::OriginRule::OwnOnly;
    registerHost.bodyLimit = kJsonBodyLimit;
    registerHost.handler = [hubURL](const http::Request& req, http::Response& res) {
        serveRegisterHost(hubURL, req, res);
    };
    router.add(std::move(registerHost));

    http::Route signMode;
    signMode.pattern = "/api/sign-mode";
    signMode.preflight = true;
    signMode.headers = {{"Content-Type", "application/json"},
                        {"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Allow-Headers", "Content-Type"}};
    // This route serves both reading and switching, so it takes the rule for writes, where the two
    // other routes use OwnOnly.
    signMode.origin = http::OriginRule::OwnOnlyForWrites;
    signMode.bodyLimit = kJsonBodyLimit;
    signMode.handler = [hubURL](const http::Request& req, http::Response& res) {
        serveSignMode(hubURL, req, res);
    };
    router.add(std::move(signMode));

    // One pooled client for every proxied request, made once.
    auto pool = std::make_shared<http::ClientPool>();
    http::Route proxy;
    proxy.pattern = "/api/hub/";
    proxy.preflight = true;
    proxy.headers = {{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                     {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"}};
    proxy.origin = http::OriginRule::OwnOnly;
    proxy.bodyLimit = kProxyBodyLimit;
    // Sharing ownership of the pool keeps it alive as long as the router holds this handler.
    proxy.handler = [pool, hubURL, timeout = options.proxyTimeout](const http::Request& req,
                                                                   http::Response& res) {
        serveHubProxy(pool, hubURL, timeout, req, res);
    };
    router.add(std::move(proxy));
}

}  // namespace quilla
