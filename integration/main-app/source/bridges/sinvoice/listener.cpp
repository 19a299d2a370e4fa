#include "bridges/sinvoice/listener.hpp"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <thread>

#include "bridges/misa/listener.hpp"
#include "platform/settings.hpp"
#include "support/http/server.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/url.hpp"
#include "support/websocket.hpp"

namespace quilla {

namespace {

// The host of "host:port" or "[host]:port"; nullopt when there is no port or
// the text has more colons than a host and a port can hold.
std::optional<std::string_view> hostOfHostPort(std::string_view s) {
    if (s.starts_with('[')) {
        size_t close = s.find(']');
        if (close == s.npos || close + 1 >= s.size() || s[close + 1] != ':') {
            return std::nullopt;
        }
        std::string_view host = s.substr(1, close - 1);
        std::string_view port = s.substr(close + 2);
        if (port.find_first_of("[]") != port.npos) {
            return std::nullopt;
        }
        return host;
    }
    size_t colon = s.rfind(':');
    if (colon == s.npos) {
        return std::nullopt;
    }
    std::string_view host = s.substr(0, colon);
    if (host.find_first_of(":[]") != host.npos ||
        s.substr(colon + 1).find_first_of("[]") != s.npos) {
        return std::nullopt;
    }
    return host;
}

// The request's type as the trace names it: the portal's own text, so kept
// to one line of printable characters and a bounded length.
std::string traceType(std::string_view type) {
    constexpr size_t kLimit = 64;
    std::string clean = sanitizeUtf8(type.substr(0, std::min(type.size(), kLimit)));
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    if (type.size() > kLimit) {
        clean += "...";
    }
    return clean;
}

// One connection: each message answered in order, until a read or a write fails.
void serveConnection(const std::shared_ptr<WsConnection>& ws, TokenService& svc,
                     const SinvoiceLimits& limits, sinvoiceSession session) {
    using Clock = std::chrono::steady_clock;
    while (true) {
        auto message = ws->readMessage(Clock::now() + limits.read);
        if (!message) {
            ws->close();
            return;
        }
        sinvoiceRequest request;
        sinvoiceResponse response =
            sinvoiceAnswerMessage(message->data, message->binary, session, svc, request);
        message->data.clear();
        message->data.shrink_to_fit();
        auto deadline = Clock::now() + limits.write;
        sinvoiceTrace("response " + traceType(request.type) +
                      (response.success() ? " success=true" : " success=false"));
        if (!ws->write(sinvoiceResponseText(response), deadline)) {
            ws->close();
            return;
        }
    }
}

// "127.0.0.1:8004" -> host and port.
std::pair<std::string, uint16_t> splitAddress(std::string_view address) {
    size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[')) {
        host = host.substr(1, host.size() - 2);
    }
    return {std::string(host),
            static_cast<uint16_t>(std::stoi(std::string(address.substr(colon + 1))))};
}

}  // namespace

bool viettelLocalHost(std::string_view host) {
    std::string_view h = hostOfHostPort(host).value_or(host);
    return toLowerAscii(h) == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1";
}

bool sinvoiceOriginAllowed(const http::Request& request,
                           const std::vector<std::string>& portalHosts) {
    if (!viettelLocalHost(request.header("Host"))) {
        return false;
    }
    std::string origin = request.header("Origin");
    if (origin.empty()) {
        return true;  // not a browser
    }
    // Exactly scheme://host[:port]: no user information, path, query or fragment.
    if (origin.find_first_of("@?#") != std::string::npos) {
        return false;
    }
    auto url = parseUrl(origin);
    if (!url || !url->userinfo.empty() || !url->path.empty() || !url->rawQuery.empty() ||
        !url->fragment.empty() || url->host.empty()) {
        return false;
    }
    if (url->scheme == "https" && std::find(portalHosts.begin(), portalHosts.end(),
                                            toLowerAscii(url->host)) != portalHosts.end()) {
        return true;
    }
    return (url->scheme == "http" || url->scheme == "https") && viettelLocalHost(url->hostPort());
}

http::ServerOptions sinvoiceServerOptions(const SinvoiceLimits& limits,
                                          std::vector<std::string> portalHosts) {
    http::ServerOptions o;
    o.logTag = "[SINVOICE]";
    o.headerTimeout = limits.header;  // also the TLS and WebSocket handshakes
    o.idleTimeout = limits.idle;
    o.wsReadLimit = limits.message;
    o.wsWriteTimeout = limits.write;
    o.redirectPaths = false;
    o.upgradeFailed = [](const http::Request&, const std::string&) {};
    o.admit = [portals = std::move(portalHosts)](
                  const http::Request& req) -> std::optional<http::Response> {
        http::Response refusal;
        if (req.path != "/") {
            http::replyText(refusal, 404, http::kNotFoundText);
        } else if (!sinvoiceOriginAllowed(req, portals)) {
            http::replyText(refusal, 403, "Origin not allowed");
        } else {
            return std::nullopt;
        }
        return refusal;
    };
    return o;
}

http::Router sinvoiceRoutes(std::shared_ptr<TokenService> svc, const SinvoiceLimits& limits,
                            std::function<sinvoiceSession()> newSession) {
    http::Router router;
    http::Route root;
    root.pattern = "/";
    root.websocket = [svc, limits, newSession = std::move(newSession)](
                         const http::Request&, const std::shared_ptr<WsConnection>& ws) {
        serveConnection(ws, *svc, limits, newSession());
    };
    router.add(std::move(root));
    return router;
}

void StartSinvoiceBridge(std::shared_ptr<TokenService> svc) {
    static std::once_flag started;
    std::call_once(started, [&] {
        SinvoiceLimits limits;
        http::ServerOptions options = sinvoiceServerOptions(limits, sinvoicePortalHosts());
        http::Router routes = sinvoiceRoutes(std::move(svc), limits);

        // The certificate is made or read now; its TLS context on the first
        // TLS connection.
        std::shared_ptr<http::LazyTlsContext> tls;
        Error tlsError;
        if (auto certificate = generateVNPTSelfSignedCert(); certificate) {
            tls = lazyServerContext(std::move(*certificate), "[SINVOICE] WSS unavailable: ");
        } else {
            tlsError = certificate.error();
        }
        for (std::string_view address : kSinvoiceAddresses) {
            bool secure = address.ends_with(":8006");
            if (secure && !tls) {
                logf("[SINVOICE] WSS unavailable: %s", tlsError.text().c_str());
                continue;
            }
            auto [host, port] = splitAddress(address);
            // One server per address, so that each one's end is its own; they
            // live as long as the process.
            auto server = std::make_shared<http::Server>(options, routes);
            auto spec = secure ? http::ListenSpec::tlsOnly(host, {port}, tls)
                               : http::ListenSpec::plain(host, {port});
            if (auto bound = server->listen(spec); !bound) {
                logf("[SINVOICE] Cannot listen on %.*s: %s", static_cast<int>(address.size()),
                     address.data(), bound.error().text().c_str());
                continue;
            }
            logf("[SINVOICE] Listening %.*s TLS=%s", static_cast<int>(address.size()),
                 address.data(), secure ? "true" : "false");
            std::thread([server] {
                if (Status served = server->serve(); !served) {
                    logf("[SINVOICE] Listener stopped: %s", served.error().text().c_str());
                }
            }).detach();
        }
    });
}

}  // namespace quilla
