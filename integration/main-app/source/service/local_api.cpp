#include "service/local_api.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/browser.hpp"
#include "service/file_routes.hpp"
#include "service/online_api.hpp"
#include "service/sign_url_route.hpp"
#include "service/usb_token_routes.hpp"
#include "service/web_files.hpp"
#include "support/environment.hpp"
#include "support/http/server.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"
#include "token/globals.hpp"
#include "token/services.hpp"
#include "token/signing_mode.hpp"

namespace quilla {

namespace {
constexpr const char* kDefaultUpdateSite = "https://updates.quillasign.example";
constexpr std::chrono::seconds kUpdateTimeLimit{10};
}  // namespace

http::ServerOptions localAPIOptions(uint16_t port) {
    http::ServerOptions o;
    std::string p = std::to_string(port);
    o.allowedHosts = {"127.0.0.1:" + p, "localhost:" + p};
    o.ownOrigins = {"http://127.0.0.1:" + p, "http://localhost:" + p};
    o.logTag = "[API]";
    o.bodyLimit = kAPIBodyLimit;
    o.headerTimeout = kAPIHeaderTimeout;
    o.bodyTimeout = kAPIBodyTimeout;
    o.idleTimeout = kAPIIdleTimeout;
    o.writeTimeout = kAPIWriteTimeout;
    return o;
}

std::string updateSiteURL() {
    std::string url = envSetting("QUILLA_UPDATE_URL", kDefaultUpdateSite);
    while (url.ends_with('/')) {
        url.pop_back();
    }
    return url;
}

Json updateCheckReply(const Result<http::ClientReply>& reply, const std::string& baseURL) {
    Json none = Json::object();
    none["currentVersion"] = std::string(kCurrentVersion);
    none["hasUpdate"] = false;
    if (!reply || reply->status != 200) {
        return none;
    }
    std::string v = trimmed(reply->body);
    std::string l = toLowerAscii(v);
    if (l.empty() || l.find("404") != std::string::npos ||
        l.find("not found") != std::string::npos || l.find("html") != std::string::npos ||
        l.find("<!doctype") != std::string::npos || v.size() > 15) {
        return none;
    }
    Json out = Json::object();
    out["currentVersion"] = std::string(kCurrentVersion);
    out["downloadURL"] = baseURL + "/qusign/down";
    out["hasUpdate"] = v != kCurrentVersion;
    out["latestVersion"] = v;
    return out;
}

bool isBrowsableURL(std::string_view url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
            return false;  // blanks and control characters make no valid URL
        }
    }
    auto parts = parseUrl(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

std::shared_ptr<const std::string> StatusReplyCache::encode(TokenStatus status) {
    std::shared_ptr<const Entry> last;
    {
        std::lock_guard lock(mu_);
        last = last_;
    }
    if (last && last->status == status) {
        return last->body;
    }
    auto body = std::make_shared<const std::string>(writeJson(toJson(status)));
    auto entry = std::make_shared<const Entry>(Entry{std::move(status), body});
    std::lock_guard lock(mu_);
    // Two requests may encode the same new status at once; either entry serves.
    if (!last_ || last_->status != entry->status) {
        ++revision_;
    }
    last_ = std::move(entry);
    return body;
}

uint64_t StatusReplyCache::revision() const {
    std::lock_guard lock(mu_);
    return revision_;
}

void serveStatus(const http::Request&, http::Response& res) {
    static StatusReplyCache cache;
    res.set("Content-Type", "application/json");
    res.set("Access-Control-Allow-Origin", "*");
    res.body = *cache.encode(globalTokenSvc->GetStatus());
}

void serveRescanUSB(const http::Request&, http::Response& res) {
    hardwareRevision.fetch_add(1);
    smartCardChanges.nudge();
    res.body = writeJsonCompact(Json{{"success", true}});
}

void serveCheckUpdate(const http::Request&, http::Response& res) {
    res.set("Content-Type", "application/json");
    res.set("Access-Control-Allow-Origin", "*");
    std::string base = updateSiteURL();
    http::ClientRequest req;
    req.url = base + "/qusign/update";
    req.timeout = kUpdateTimeLimit;
    req.bodyLimit = 1 << 20;
    res.body = writeJson(updateCheckReply(http::fetch(req), base));
}

void serveOpenBrowser(const http::Request& req, http::Response& res) {
    std::string url = req.queryValue("url");
    if (!url.empty() && isBrowsableURL(url)) {
        (void)openInBrowser(url);  // a start failure is not reported
    }
    res.body = R"({"ok": true})";
}

void serveWebInterface(const http::Request& req, http::Response& res) {
    if (req.path == "/" || req.path.find('.') == std::string::npos) {
        if (const EmbeddedFile* index = findEmbeddedFile("index.html")) {
            res.set("Content-Type", "text/html; charset=utf-8");
            res.body = std::string(index->data);
            return;
        }
    }
    std::string name = req.path.substr(1);
    const EmbeddedFile* f = findEmbeddedFile(name);
    if (f == nullptr && (name.empty() || name.ends_with('/'))) {
        f = findEmbeddedFile(name + "index.html");
    }
    if (f == nullptr) {
        http::replyText(res, 404, "404 page not found");
        return;
    }
    res.set("Content-Type", std::string(f->contentType));
    res.body = std::string(f->data);
}

void serveUnknownAPI(const http::Request&, http::Response& res) {
    http::replyText(res, 404, http::kNotFoundText);
}

http::Router buildLocalRouter() {
    http::Router router;

    auto nativeRoute = [](std::string pattern, std::string method, http::Handler h) {
        http::Route r;
        r.pattern = std::move(pattern);
        r.handler = std::move(h);
        r.nativeOnly = true;
        r.nativeMethod = std::move(method);
        return r;
    };

    // The USB token routes come first. The agent's own page runs the PIN
    // change too, so their native-only guard also admits its origin.
    registerPINAPI(router, globalTokenSvc);
    for (const char* pattern : {"/api/usb-tokens", "/api/select-usb", "/api/change-pin"}) {
        if (http::Route* r = router.find(pattern)) {
            r->nativeOwnOrigin = true;
        }
    }
    router.handle("/api/status", serveStatus);
    router.add(nativeRoute("/api/rescan-usb", "POST", serveRescanUSB));
    registerSignURLRoute(router);  // /api/sign-vi-url
    registerFileRoutes(router);    // /api/sign-file and /api/file-certificates
    router.handle("/api/check-update", serveCheckUpdate);
    {
        http::Route r;
        r.pattern = "/api/open-browser";
        r.handler = serveOpenBrowser;
        r.origin = http::OriginRule::OwnOnly;
        router.add(std::move(r));
    }
    // /api/register-host, /api/sign-mode and the hub proxy "/api/hub/".
    registerOnlineAPI(router);
    // Paths under /api/ that no route serves are not the page.
    router.handle("/api/", serveUnknownAPI);
    router.handle("/", serveWebInterface);
    return router;
}

void startServer(uint16_t port) {
    restoreSigningMode();
    logf("[MODE] Restored signing mode: %s", snapshotSigningMode().mode.c_str());
    http::Router router = buildLocalRouter();
    http::ServerOptions options = localAPIOptions(port);
    for (int attempt = 1; attempt <= kListenAttempts; ++attempt) {
        logf("🚀 Lõi Server QUILLA SIGN đang chạy tại http://127.0.0.1:%d (thử lần %d)", port,
             attempt);
        http::Server server(options, router);
        Status st = server.listenAndServe("127.0.0.1", port);
        std::string text = st ? std::string("server stopped") : st.error().text();
        logf("⚠️ Lỗi khởi động port %d: %s. Đang giải phóng và thử lại...",
             port, text.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace quilla
