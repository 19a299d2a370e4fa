/*
 * Runs the local WebSocket endpoint through which web pages reach the eSigner commands. Start-up
 * opens one loopback port and hands the server to a detached thread; each connection then loops in
 * serveConnection, turning one message into one reply through esAnswerMessage. The connection's
 * state sits in its own esFileSession, while the token service is shared by all connections.
 */
#include "bridges/esigner/listener.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "bridges/esigner/commands.hpp"
#include "bridges/esigner/files.hpp"
#include "support/http/server.hpp"
#include "support/log.hpp"
#include "support/websocket.hpp"

namespace quilla {

namespace {

using namespace std::chrono_literals;

// A request is a flat object of texts; deeper nesting is refused as not JSON.
constexpr size_t kMaxDepth = 64;
constexpr auto kHeaderTimeout = 5s;
constexpr auto kWriteDeadline = 5s;

// One WebSocket connection: one message after another, each answered in
// order; the file session (and its working copy) ends with the connection.
void serveConnection(const std::shared_ptr<WsConnection>& ws, TokenService& svc) {
    logf("[ESIGNER-WS] 🔌 Trình duyệt Web Thuế điện tử (TCT) đã kết nối: %s",
         ws->remoteAddress().c_str());
    esFileSession session;
    while (true) {
        // An orderly close by the page arrives as a read error too, so this is the normal way out
        // of the loop.
        auto message = ws->readMessage();
        if (!message) {
            logf("[ESIGNER-WS] Connection closed: %s", message.error().text().c_str());
            break;
        }
        Json reply = esAnswerMessage(message->data, message->binary, session, svc);
        // Frees the request text, up to 4 MiB, before the reply is written and the loop waits for
        // the next message; clear() alone would keep the memory.
        message->data.clear();
        message->data.shrink_to_fit();
        // The code is the page's own text.
        logf("[ESIGNER-WS] code=%s success=%s", quoteForLog(reply.value("CODE", ""), 64).c_str(),
             reply.value("SUCCESS", "").c_str());
        // The deadline is counted afresh for each reply, so time spent in a dialog or on signing
        // does not use it up.
        auto sent =
            ws->write(writeJsonCompact(reply), std::chrono::steady_clock::now() + kWriteDeadline);
        if (!sent) {
            logf("[ESIGNER-WS] Write error: %s", sent.error().text().c_str());
            break;
        }
    }
    session.close();
    ws->close();
}

}  // namespace

Json esAnswerMessage(std::string_view text, bool binary, esFileSession& session,
                     TokenService& svc) {
    if (binary) {
        return esFailure("", kESInvalidJSON);
    }
    auto parsed = parseJson(text, kMaxDepth);
    // Valid JSON that is not an object, such as [1] or "x", is refused here, because the handlers
    // look up keys.
    if (!parsed || !parsed->is_object()) {
        return esFailure("", kESInvalidJSON);
    }
    return session.handle(*parsed, svc);
}

http::ServerOptions esignerServerOptions() {
    http::ServerOptions o;
    o.logTag = "[ESIGNER-WS]";
    o.headerTimeout = kHeaderTimeout;
    o.wsReadLimit = kESignerMessageLimit;
    o.wsWriteTimeout = kWriteDeadline;
    o.upgradeFailed = [](const http::Request&, const std::string& why) {
        logf("[ESIGNER-WS] Upgrade error: %s", why.c_str());
    };
    return o;
}

http::Router newESignerMux(std::shared_ptr<TokenService> svc) {
    http::Router router;
    // Captures the shared pointer by value, so the service lives as long as any copy of this
    // handler.
    auto websocket = [svc](const http::Request&, const std::shared_ptr<WsConnection>& ws) {
        serveConnection(ws, *svc);
    };
    for (const char* path : {"/plugin/sign", "/sign", "/"}) {
        http::Route r;
        r.pattern = path;
        r.websocket = websocket;
        router.add(std::move(r));
    }
    return router;
}

void StartESignerWebSocketBridge(std::shared_ptr<TokenService> svc) {
    // The listener lives as long as the process.
    static std::shared_ptr<http::Server> server;
    static std::once_flag started;
    // Later calls do nothing, even when the first one found both ports taken: returning normally
    // counts as done for call_once, so there is no retry.
    std::call_once(started, [&] {
        server =
            std::make_shared<http::Server>(esignerServerOptions(), newESignerMux(std::move(svc)));
        auto port = server->listen(
            http::ListenSpec::plain("127.0.0.1", {kESignerPort, kESignerFallbackPort}));
        if (!port) {
            logf(
                "⚠️ [ESIGNER-WS] Không thể mở cổng 8768/8769 (Có thể đã có ứng "
                "dụng "
                "eSigner "
                "khác chạy)");
            server.reset();
            return;
        }
        logf(
            "🏛️ [ESIGNER-WS] Tương thích Tổng cục Thuế (eSigner Bridge) đang lắng "
            "nghe "
            "tại "
            "ws://127.0.0.1:%d/plugin/sign",
            static_cast<int>(*port));
        // The thread holds its own reference to the server, which therefore stays alive while
        // serve() runs.
        std::thread([s = server] {
            if (auto served = s->serve(); !served) {
                logf("[ESIGNER-WS] Server error: %s", served.error().text().c_str());
            }
        }).detach();
    });
}

}  // namespace quilla
