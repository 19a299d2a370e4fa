// The VNPT-CA bridge's listeners: WebSocket on the plugin's five TLS ports and
// its plain port, on 127.0.0.1 and ::1, and a status reply for plain requests.
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "bridges/misa/listener.hpp"
#include "bridges/vnpt/commands.hpp"
#include "support/http/server.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "support/websocket.hpp"

namespace quilla {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kVNPTTLSPorts[] = {4433, 4434, 4435, 9201, 9202};
constexpr uint16_t kVNPTPlainPort = 19201;
constexpr const char* kVNPTHosts[] = {"127.0.0.1", "::1"};

// One WebSocket connection: one message after another, each answered before
// the next is read. A message that is not a JSON object gets the code -1
// reply and the connection goes on.
void serveConnection(const std::shared_ptr<WsConnection>& ws, TokenService& svc,
                     const VNPTHooks& hooks) {
    logf("[VNPT-WS] 🔌 Trình duyệt web đã kết nối VNPT-CA Plugin: %s", ws->remoteAddress().c_str());
    // The session lives in this stack frame, so a certificate chosen on one connection is unknown
    // to the others and must be chosen again after a reconnect.
    vnptSession session;
    for (;;) {
        auto message = ws->read();
        if (!message) {
            logf("[VNPT-WS] Connection closed: %s", message.error().text().c_str());
            return;
        }
        // A signing command returns only once its PIN prompt has ended, so further messages on
        // this connection wait until then.
        std::string reply = vnptAnswerMessage(*message, session, svc, hooks);
        // The command has already run here: when the write fails, its result is lost with the
        // connection.
        if (auto sent = ws->write(reply); !sent) {
            logf("[VNPT-WS] Send error: %s", sent.error().text().c_str());
            return;
        }
    }
}

// The handler holds shared ownership of the service and the hooks, because connections are served
// long after StartVNPTBridge has returned. The hooks are const since all connections share the one
// table.
http::Router vnptRoutes(const std::shared_ptr<TokenService>& svc) {
    auto hooks = std::make_shared<const VNPTHooks>(defaultVNPTHooks());
    http::WsHandler websocket = [svc, hooks](const http::Request&,
                                             const std::shared_ptr<WsConnection>& ws) {
        serveConnection(ws, *svc, *hooks);
    };
    http::Router router;
    for (const char* path : {"/plugin", "/ws"}) {
        http::Route route;
        route.pattern = path;
        route.websocket = websocket;
        router.add(route);
    }
    // The root path takes both kinds of request: an upgrade enters the command loop, a plain
    // request gets the JSON status.
    http::Route root;
    root.pattern = "/";
    root.websocket = websocket;
    root.handler = [](const http::Request&, http::Response& res) {
        res.set("Access-Control-Allow-Origin", "*");
        http::replyJson(res, Json{{"code", 0},
                                  {"data", "VNPT-CA Plugin Emulation is Running on QuillaSign"},
                                  {"version", kVNPTVersion}});
    };
    router.add(root);
    return router;
}

http::ServerOptions vnptServerOptions() {
    http::ServerOptions options;
    options.logTag = "[VNPT]";
    options.headerTimeout = 5s;  // also bounds the TLS handshake
    options.wsReadLimit = kVNPTReadLimit;
    options.wsWriteTimeout = 5s;
    options.upgradeFailed = [](const http::Request&, const std::string& why) {
        logf("[VNPT-WS] Upgrade error: %s", why.c_str());
    };
    return options;
}

}  // namespace

std::string vnptAnswerMessage(std::string_view text, vnptSession& session, TokenService& svc,
                              const VNPTHooks& hooks) {
    auto request = parseJson(text);
    // Valid JSON of another kind is refused too: [1,2] parses, but gets "Invalid JSON: the message
    // is not a JSON object".
    if (!request || !request->is_object()) {
        std::string why =
            request ? std::string("the message is not a JSON object") : request.error().text();
        // The erased count must equal the length of this prefix, 14 characters; with the prefix
        // left in, the reply would read "Invalid JSON: invalid JSON: ...".
        if (why.starts_with("invalid JSON: ")) {
            why.erase(0, 14);  // the reader's own prefix, said once in the reply
        }
        Json reply = Json::object();
        reply["code"] = -1;
        reply["error"] = "Invalid JSON: " + why;
        return writeJsonCompact(reply);
    }
    return vnptReplyMessage(handleCommand(session, *request, svc, hooks));
}

void StartVNPTBridge(std::shared_ptr<TokenService> svc) {
    http::Router router = vnptRoutes(svc);
    http::ServerOptions options = vnptServerOptions();

    // The certificate is made or read now; its TLS context on the first TLS connection.
    std::shared_ptr<http::LazyTlsContext> tls;
    // On failure tls stays null, which is what later skips the TLS ports.
    if (auto cert = generateVNPTSelfSignedCert(); !cert) {
        logf("[VNPT-WS] ⚠️ Lỗi tạo TLS cert: %s", cert.error().text().c_str());
    } else {
        tls = lazyServerContext(std::move(*cert), "[VNPT-WS] ⚠️ Lỗi tạo TLS cert: ");
    }

    // Makes one server per address, so a full start has 6 ports x 2 hosts = 12 servers, and 2
    // without a certificate. The TLS servers share the one lazy context.
    auto open = [&](uint16_t port, bool withTLS) {
        for (const char* host : kVNPTHosts) {
            auto server = std::make_shared<http::Server>(options, router);
            auto spec = withTLS ? http::ListenSpec::tlsOnly(host, {port}, tls)
                                : http::ListenSpec::plain(host, {port});
            std::string address = std::string(host).find(':') != std::string::npos
                                      ? strformat("[%s]:%u", host, unsigned{port})
                                      : strformat("%s:%u", host, unsigned{port});
            // Binding happens on the caller's thread, before the serving thread starts, so a port
            // already in use is logged here and costs only that address.
            if (auto bound = server->listen(spec); !bound) {
                logf("[VNPT] Cannot listen %s: %s", address.c_str(), bound.error().text().c_str());
                continue;
            }
            logf("[VNPT] Listening %s TLS=%s", address.c_str(), withTLS ? "true" : "false");
            // The thread's copy of the pointer keeps the server alive after this loop iteration
            // drops its own.
            std::thread([server] {
                if (auto served = server->serve(); !served) {
                    logf("[VNPT] listener error: %s", served.error().text().c_str());
                }
            }).detach();
        }
    };
    if (tls) {
        for (uint16_t port : kVNPTTLSPorts) {
            open(port, true);
        }
    }
    open(kVNPTPlainPort, false);
}

}  // namespace quilla
