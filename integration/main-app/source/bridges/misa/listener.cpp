/*
 * Opens the local ports and turns each incoming text, whether a WebSocket message or an HTTP body,
 * into one JSON reply. StartMISABridge builds one server from misaServerOptions and misaRoutes,
 * binds it to each port and host, and starts it last. Both transports meet in misaAnswerMessage,
 * which decodes the text and either hands the object to the command table or returns the refusal.
 * The WebSocket and command routes share one TokenService through the shared_ptr their lambdas
 * hold.
 */
#include "bridges/misa/listener.hpp"

#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "bridges/misa/commands.hpp"
#include "bridges/misa/config.hpp"
#include "support/files.hpp"
#include "support/http/server.hpp"
#include "support/log.hpp"
#include "support/websocket.hpp"

namespace quilla {

namespace {

using namespace std::chrono_literals;

constexpr const char* kStatusText = "MISA KYSO Emulation Service is Running on macOS";
constexpr const char* kConnectedText = "Connected to QuillaSign MISA Emulation";

// A request text as one command object, or the "99" reply that refuses it.
struct Decoded {
    // Set only when the text is a JSON object; the refusal is then null, and otherwise it holds
    // the complete reply.
    std::optional<Json> request;
    Json refusal;
};

Decoded decodeCommand(std::string_view text) {
    // The depth limit applies while parsing, so a text nested too deeply ends as a "99" refusal
    // and never becomes a value that later code would recurse through.
    auto parsed = parseJson(text, kMISAMaxDepth);
    std::string why;
    if (!parsed) {
        why = parsed.error().text();
        // The prefix is 14 characters long and is cut because the reply puts "Invalid JSON: " in
        // front again; a reason without it is kept whole.
        if (why.starts_with("invalid JSON: ")) {
            why.erase(0, 14);
        }
    } else if (!parsed->is_object()) {
        // Valid JSON of another type is refused here, before a handler looks up keys in it: "[1]"
        // gives "the request is a JSON array, not an object".
        why = std::string("the request is a JSON ") + parsed->type_name() + ", not an object";
    } else {
        return {std::move(*parsed), nullptr};
    }
    Json refusal = Json::object();  // keys in byte order
    refusal["code"] = kMISACodeBadJSON;
    refusal["message"] = "Invalid JSON: " + why;
    refusal["status"] = false;
    return {std::nullopt, std::move(refusal)};
}

Json versionReply(const char* data) {
    Json reply = Json::object();  // keys in byte order
    reply["Version"] = std::string(kMISAVersion);
    reply["code"] = kMISACodeSuccess;
    reply["data"] = data;
    reply["status"] = true;
    return reply;
}

// One WebSocket connection: one message after another, each a complete
// command; a reply that cannot be sent ends the connection.
void serveWebSocket(const std::shared_ptr<WsConnection>& ws, TokenService& svc) {
    logf("[MISA-WS] 🔌 Trình duyệt MISA (meInvoice/WeSign) đã kết nối: %s",
         ws->remoteAddress().c_str());
    // The next message is read only after the current one is answered, so replies leave in the
    // order of the requests.
    while (true) {
        auto message = ws->read();
        if (!message) {
            logf("[MISA-WS] Connection closed: %s", message.error().text().c_str());
            ws->close();
            return;
        }
        Json reply = misaAnswerMessage(*message, svc);
        // The parsed reply owns its data, so the request's buffer, which may be as large as the
        // message limit, is given back before the write instead of at the end of the round.
        message->clear();
        message->shrink_to_fit();
        // A refusal that cannot be sent does not end the connection.
        auto code = reply.find("code");
        // Refusals are recognised by their code alone. After a failed one the loop goes back to
        // read(), whose own error closes a connection that is really gone.
        bool refused = code != reply.end() && *code == kMISACodeBadJSON;
        if (auto sent = ws->write(writeJsonCompact(reply)); !sent && !refused) {
            logf("[MISA-WS] Send error: %s", sent.error().text().c_str());
            ws->close();
            return;
        }
    }
}

http::Headers corsHeaders(const char* methods) {
    return {{"Content-Type", "application/json"},
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", methods},
            {"Access-Control-Allow-Headers", "Content-Type"}};
}

}  // namespace

Json misaAnswerMessage(std::string_view text, TokenService& svc) {
    Decoded decoded = decodeCommand(text);
    return decoded.request ? handleMISACommandMac(*decoded.request, svc) : decoded.refusal;
}

Result<LocalTLS> generateVNPTSelfSignedCert() {
    auto home = homeDir();
    if (!home) {
        return std::unexpected(home.error());
    }
    return loadLocalTLS(*home + "/.quillasign");
}

http::ServerOptions misaServerOptions() {
    http::ServerOptions o;
    o.logTag = "[MISA-BRIDGE]";
    o.headerTimeout = kMISAHeaderTimeout;
    o.firstByteTimeout = kMISAFirstByteWait;
    // The same constant limits the HTTP command body, so both transports take commands of the same
    // size.
    o.wsReadLimit = kMISAMessageLimit;
    o.wsWriteTimeout = kMISAWriteDeadline;
    o.upgradeFailed = [](const http::Request&, const std::string& why) {
        logf("[MISA-WS] Upgrade error: %s", why.c_str());
    };
    return o;
}

http::Router misaRoutes(std::shared_ptr<TokenService> svc) {
    http::Router router;
    // The lambda holds its own shared_ptr, and each WebSocket route gets a copy, so the service
    // outlives every route that uses it.
    auto websocket = [svc](const http::Request&, const std::shared_ptr<WsConnection>& ws) {
        serveWebSocket(ws, *svc);
    };
    for (const char* path : {"/plugin", "/ws"}) {
        http::Route r;
        r.pattern = path;
        r.websocket = websocket;
        router.add(std::move(r));
    }

    http::Route root;
    root.pattern = "/";
    root.websocket = websocket;
    root.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}};
    root.handler = [](const http::Request&, http::Response& res) {
        http::replyJson(res, versionReply(kStatusText));
    };
    router.add(std::move(root));

    http::Route check;
    check.pattern = "/api/CheckConnect";
    check.preflight = true;
    check.headers = corsHeaders("GET, POST, OPTIONS");
    check.handler = [](const http::Request&, http::Response& res) {
        http::replyJson(res, versionReply(kConnectedText));
    };
    router.add(std::move(check));

    http::Route command;
    command.pattern = "/api/SignMulti";
    command.preflight = true;
    command.headers = corsHeaders("POST, OPTIONS");
    // Set on this route because it is the one whose handler reads the request body.
    command.bodyLimit = kMISAMessageLimit;
    command.handler = [svc](const http::Request& req, http::Response& res) {
        http::replyJson(res, misaAnswerMessage(req.body, *svc));
    };
    router.add(std::move(command));
    return router;
}

void StartMISABridge(std::shared_ptr<TokenService> svc) {
    // The listeners live as long as the process.
    static std::shared_ptr<http::Server> server;
    static std::once_flag started;
    // Later calls do nothing, and a call that arrives during the first one waits until it has
    // finished. The service is moved away inside, so only the call that runs the block consumes
    // its argument.
    std::call_once(started, [&] {
        // The certificate is made or read now; its TLS context on the first
        // TLS connection.
        std::shared_ptr<http::LazyTlsContext> tls;
        // A certificate failure is logged but does not stop the bridge: tls stays null and the
        // listeners below are opened all the same.
        if (auto certificate = generateVNPTSelfSignedCert(); !certificate) {
            logf("[MISA-BRIDGE] ⚠️ Lỗi tạo TLS cert: %s",
                 certificate.error().text().c_str());
        } else {
            tls = lazyServerContext(std::move(*certificate),
                                    "[MISA-BRIDGE] ⚠️ Lỗi tạo TLS cert: ");
        }

        server = std::make_shared<http::Server>(misaServerOptions(), misaRoutes(std::move(svc)));
        for (std::string_view port : misaPortsMac) {
            // The ports are kept as text and converted here; each value fits the 16-bit port type.
            uint16_t number = static_cast<uint16_t>(std::stoi(std::string(port)));
            for (std::string_view host : kMISAListenHosts) {
                std::string h(host);
                auto bound = server->listen(http::ListenSpec::sniffed(h, {number}, tls));
                if (!bound) {
                    std::string address = h.find(':') != std::string::npos
                                              ? "[" + h + "]:" + std::string(port)
                                              : h + ":" + std::string(port);
                    logf("[MISA-BRIDGE] Cannot listen %s: %s", address.c_str(),
                         bound.error().text().c_str());
                }
            }
        }
        // Started after the loop, once every listener has been tried.
        server->start();
    });
}

}  // namespace quilla
