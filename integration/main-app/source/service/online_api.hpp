// The online endpoints of the local API: the hub proxy (/api/hub/...), which
// lets the web page reach the hub's HTTP API through 127.0.0.1:28765; this
// machine's registration as a token host (/api/register-host); and the switch
// between local signing and signing through a remote token host
// (/api/sign-mode), which also reports the registration's state.
#pragma once

#include <chrono>
#include <string>

#include "support/http/router.hpp"
#include "support/json.hpp"

namespace quilla {

inline constexpr const char* kHostRegistering = "Đang đăng ký Host ngầm";
inline constexpr const char* kHostStillRegistering =
    "Host đang kết nối; không khởi động lại lượt đang chờ";
inline constexpr const char* kHostNoDriver = "Chưa khởi tạo được driver USB để đăng ký Host";
inline constexpr const char* kHubNoAnswerPrefix = "Hub không phản hồi: ";
// The host name sent to the hub when the system's cannot be read.
inline constexpr const char* kFallbackHostName = "Mac Host";

struct OnlineAPIOptions {
    // The hub's base URL; empty: the QUILLA_HUB_URL setting.
    std::string hubURL;
    // Limit for one whole proxied request (connect, send, the reply).
    std::chrono::milliseconds proxyTimeout{10000};
};

// Registers /api/register-host, /api/sign-mode and the subtree /api/hub/. The
// routes that sign or change state take requests without an Origin or from
// the agent's own page only.
void registerOnlineAPI(http::Router& router, const OnlineAPIOptions& options = {});

// The hub URL a proxied request goes to: the base URL, the request's decoded
// path without its leading "/api/hub" (escaped again, so "%3F" stays in the
// path), then "?" and the raw query when there is one.
std::string hubProxyTarget(const std::string& hubURL, const std::string& path,
                           const std::string& rawQuery);

// The state reply of GET /api/sign-mode; while a remote reader is set it also
// names its host (remoteHost), so the page marks only the host in use.
Json signModeState(const std::string& hubURL);

}  // namespace quilla
