// The eSigner emulation's listener: the tax portal's pages open
// ws://127.0.0.1:8768/plugin/sign (8769 when 8768 is taken) and send one JSON
// object per text message; each connection has its own file session and is
// served on a thread of its own, one message after another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/http/router.hpp"
#include "support/json.hpp"
#include "token/services.hpp"

namespace quilla {

// The ports tried in order; the first that opens is kept.
inline constexpr uint16_t kESignerPort = 8768;
inline constexpr uint16_t kESignerFallbackPort = 8769;
// Largest message read from a page.
inline constexpr size_t kESignerMessageLimit = 4194304;  // 4 MiB

// The reply to one WebSocket message of a connection: a text holding a JSON
// object goes to the file session (which hands every other request on to
// handleESignerRequest); anything else gets the failure reply.
class esFileSession;
Json esAnswerMessage(std::string_view text, bool binary, esFileSession& session, TokenService& svc);

// The route table ("/plugin/sign", "/sign" and every other path lead to the
// one WebSocket handler) and the server settings (time limits, message
// limit, logs).
http::Router newESignerMux(std::shared_ptr<TokenService> svc);
http::ServerOptions esignerServerOptions();

// Opens 127.0.0.1:8768 (else 8769) and serves it on threads of its own;
// returns as soon as the listener is open. When neither port opens the bridge
// is absent for the life of the process and the rest of the agent runs on.
// Called once at start-up.
void StartESignerWebSocketBridge(std::shared_ptr<TokenService> svc);

}  // namespace quilla
