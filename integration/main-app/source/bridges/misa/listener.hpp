// The MISA KYSO emulation's listeners: eight ports on 127.0.0.1 and ::1, each
// serving TLS or plain HTTP by the first byte of a connection, WebSocket and
// HTTP on the same port. Also the TLS certificate that the MISA, VNPT-CA and
// S-Invoice bridges present.
#pragma once

#include <memory>

#include "service/local_tls.hpp"
#include "support/error.hpp"
#include "support/http/router.hpp"
#include "token/services.hpp"

namespace quilla {

// The local TLS set of ~/.quillasign (made or repaired there when needed).
Result<LocalTLS> generateVNPTSelfSignedCert();

// The reply to one command, as a WebSocket message or an HTTP body: a text
// that is not a JSON object gets {"code": "99", "message": "Invalid JSON:
// ...", "status": false}.
Json misaAnswerMessage(std::string_view text, TokenService& svc);

// The route table of the MISA ports: "/plugin" and "/ws" (WebSocket), "/"
// (WebSocket on an upgrade, else the status reply), "/api/CheckConnect" and
// "/api/SignMulti" (one command over HTTP).
http::Router misaRoutes(std::shared_ptr<TokenService> svc);
// The server settings of the MISA ports (time limits, message limit, logs).
http::ServerOptions misaServerOptions();

// Opens every MISA port that can be opened and serves each on threads of its
// own; returns as soon as the listeners are open. A port that cannot be opened
// is logged and skipped. Called once at start-up.
void StartMISABridge(std::shared_ptr<TokenService> svc);

}  // namespace quilla
