// The agent's local HTTP API on 127.0.0.1:28765: its server options (the Host
// and Origin guard), the route table, the small routes that have no area of
// their own (status, rescan, update check, browser opener, web files) and the
// listen loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/http/router.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "token/services.hpp"

namespace quilla {

inline constexpr uint16_t kAPIPort = 28765;
inline constexpr std::string_view kCurrentVersion = "2.5.0";
inline constexpr int kListenAttempts = 5;

// Loopback only; Host must name this port on 127.0.0.1 or localhost; the
// agent's own origins on the same port; the limits of every connection.
http::ServerOptions localAPIOptions(uint16_t port);

// Limits of the local API's connections.
inline constexpr std::chrono::seconds kAPIHeaderTimeout{10};
inline constexpr std::chrono::seconds kAPIBodyTimeout{60};
inline constexpr std::chrono::seconds kAPIIdleTimeout{15};
inline constexpr std::chrono::seconds kAPIWriteTimeout{60};
// Body limit of every route that takes no file.
inline constexpr size_t kAPIBodyLimit = 64u << 10;

// The update site's base URL: QUILLA_UPDATE_URL, else the maker's site.
std::string updateSiteURL();
// The update check's reply for the outcome of GET <base>/qusign/update.
Json updateCheckReply(const Result<http::ClientReply>& reply, const std::string& baseURL);

// An absolute http or https address with a host (scheme in any letter case).
bool isBrowsableURL(std::string_view url);

// The status route's body, encoded once per status revision: a new revision
// begins when the status differs from the last one encoded (a token, reader,
// scan, signing or mode change, or an elapsed counter's next second); every
// request in between gets the same bytes without building any JSON.
class StatusReplyCache {
  public:
    // writeJson(toJson(status)), shared by every request of its revision.
    std::shared_ptr<const std::string> encode(TokenStatus status);
    // How many revisions were encoded so far.
    uint64_t revision() const;

  private:
    struct Entry {
        TokenStatus status;
        std::shared_ptr<const std::string> body;
    };
    mutable std::mutex mu_;
    std::shared_ptr<const Entry> last_;
    uint64_t revision_ = 0;
};

// Routes of this area.
void serveStatus(const http::Request& req, http::Response& res);
void serveRescanUSB(const http::Request& req, http::Response& res);
void serveCheckUpdate(const http::Request& req, http::Response& res);
void serveOpenBrowser(const http::Request& req, http::Response& res);
void serveWebInterface(const http::Request& req, http::Response& res);

// Every path under /api/ that no route serves: 404 "404 page not found".
void serveUnknownAPI(const http::Request& req, http::Response& res);

// The whole route table of the local API (over globalTokenSvc).
http::Router buildLocalRouter();

// Restores the signing mode, builds the routes and serves on 127.0.0.1:port;
// returns only after kListenAttempts failed listens (500 ms apart).
void startServer(uint16_t port);

}  // namespace quilla
