// What the network kit's fuzz targets share: a server with routes of every
// kind the agent has (static files, a body route behind the origin guard, a
// native-only route, a subtree, the unknown-API reply, a WebSocket echo), and
// one connection served over a socket pair whose client side sends an input
// and reads whatever comes back.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "service/local_api.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/http/server.hpp"
#include "support/websocket.hpp"

namespace quilla::fuzz {

inline http::Server& server() {
    static http::Server* s = [] {
        http::ServerOptions o = localAPIOptions(kAPIPort);
        o.headerTimeout = o.bodyTimeout = o.idleTimeout = o.writeTimeout =
            std::chrono::milliseconds(2000);
        o.wsReadLimit = 1 << 20;
        http::Router router;
        router.handle("/", serveWebInterface);
        http::Route echo;
        echo.pattern = "/api/echo";
        echo.methods = {"POST", "PUT"};
        echo.preflight = true;
        echo.origin = http::OriginRule::OwnOnly;
        echo.bodyLimit = 4096;
        echo.handler = [](const http::Request& req, http::Response& res) {
            res.body = req.body + req.header("Content-Type") + req.queryValue("q");
        };
        router.add(echo);
        http::Route native;
        native.pattern = "/api/native";
        native.nativeOnly = true;
        native.nativeMethod = "POST";
        native.nativeJsonBody = true;
        native.nativeOwnOrigin = true;
        native.handler = [](const http::Request& req, http::Response& res) {
            http::replyJson(res, parseJson(req.body).value_or(Json()));
        };
        router.add(native);
        http::Route subtree;
        subtree.pattern = "/api/hub/";
        subtree.origin = http::OriginRule::OwnOnlyForWrites;
        subtree.handler = [](const http::Request& req, http::Response& res) {
            res.body = req.path + "?" + req.query;
        };
        router.add(subtree);
        router.handle("/api/", serveUnknownAPI);
        http::Route ws;
        ws.pattern = "/ws";
        ws.websocket = [](const http::Request&, const std::shared_ptr<WsConnection>& c) {
            for (;;) {
                auto m = c->readMessage();
                if (!m || !c->write(m->data)) {
                    return;
                }
            }
        };
        router.add(ws);
        return new http::Server(o, router);
    }();
    return *s;
}

// Serves one connection whose client sends `input` and then stops sending;
// with `afterHead`, the client first waits for the head of the reply (as a
// WebSocket client waits for the handshake's), then sends that too.
inline void serveInput(std::string_view input, std::string_view afterHead = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    UniqueFd serverSide(fds[0]);
    UniqueFd clientSide(fds[1]);
    std::thread client([fd = clientSide.get(), input, afterHead] {
        (void)writeAll(fd, input);
        char buf[16384];
        if (!afterHead.empty()) {
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                head.append(buf, static_cast<size_t>(n));
            }
            (void)writeAll(fd, afterHead);
        }
        ::shutdown(fd, SHUT_WR);
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    server().serveConnection(std::move(serverSide));
    // The server is done with its side; the client reads to the end.
    client.join();
}

}  // namespace quilla::fuzz
