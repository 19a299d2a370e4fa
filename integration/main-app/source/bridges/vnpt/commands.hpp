// The VNPT-CA bridge: pages written for the VNPT-CA browser signing plugin
// talk to the agent over WebSocket on the plugin's five TLS ports and its
// plain port, on both loopback addresses. Each connection chooses a
// certificate once (the certificate commands) and then has hashes, PDFs, XML
// and CMS items signed with it, each after the user typed the PIN. Commands
// come named or numbered; replies go back in the plugin's delimited text form
// or as a JSON object.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridges/common/pin_prompt.hpp"
#include "bridges/common/selection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "token/records.hpp"
#include "token/services.hpp"
#include "token/signer.hpp"

namespace quilla {

inline constexpr const char* kVNPTVersion = "1.0.4.6";
// Largest WebSocket message.
inline constexpr size_t kVNPTReadLimit = 33554432;
// Largest PDF signed by the PDF command.
inline constexpr size_t kVNPTMaxPDF = 20971520;

// Opens the listeners (TLS on 4433, 4434, 4435, 9201, 9202, plain on 19201,
// each on 127.0.0.1 and ::1) and returns; each serves on a thread of its own.
// Without the local TLS certificate only the plain port opens.
void StartVNPTBridge(std::shared_ptr<TokenService> svc);

// The values a command takes from its request object.
struct vnptRequest {
    std::string id;              // the command id ("functionID", "FUNC_ID", "action", "Action")
    std::string callback;        // "funcCallback", "FUNC_CALLBACK", "callback"
    const Json* args = nullptr;  // "FUNC_ARGS" or "args" when an array; points into the request
    bool delimited = false;      // the request has "functionID" or "funcCallback"
    size_t argCount() const { return args != nullptr ? args->size() : 0; }
};
// Reads the request values; `request` must outlive the result.
vnptRequest readVNPTRequest(const Json& request);

// One reply: a text sent as it is when not empty, else the object's JSON text.
struct vnptReply {
    std::string text;
    Json object;
};
// The message that carries a reply.
std::string vnptReplyMessage(const vnptReply& reply);

// The reply of every command but the certificate and CMS commands: "1" (or
// "1*callback") for the delimited version command; the delimited JSON text
// {"code", "data", "error"} followed by "*callback"; or the object with
// "FUNC_CALLBACK" added when there is a callback.
vnptReply buildVNPTReply(const vnptRequest& request, int code, const std::string& payload,
                         const std::string& error);

// The certificate record of the certificate commands: "base64", "issuerCN",
// "notAfter", "notBefore" (UTC+7, "HH:MM:SS MM/DD/YYYY"), "passport" and
// "personalId" (null), "serial", "subjectCN", "taxNumber" (""), keys in byte
// order. A DER that does not parse gives the record's own fields and empty dates.
Json vnptCertificateRecord(const CertificateInfo& cert);
// A time at the fixed offset UTC+7 as "HH:MM:SS MM/DD/YYYY".
std::string vnptICTTime(Seconds t);

// What the commands use beyond the connection's session; tests replace them.
struct VNPTHooks {
    // Whether the active certificate set is non-empty (the token check).
    std::function<bool(TokenService&)> tokenPresent;
    // The gated PIN prompt and signing run.
    std::function<Status(const std::string& company, const std::string& taxCode,
                         const std::string& purpose, const std::string& mode,
                         const SignWithPIN& sign)>
        promptPINAndSign;
    // Signs a PDF (page 1, no visible signature) through the PDF helper.
    std::function<Result<Bytes>(const Bytes& pdf, X509* certificate, InvoiceSigner& signer)>
        signPDF;
    // The e-invoice XML signature.
    std::function<Result<std::string>(std::string_view xml, InvoiceSigner& signer,
                                      X509* certificate)>
        signXML;
};
// The agent's own.
VNPTHooks defaultVNPTHooks();

// Runs one command of a connection.
vnptReply handleCommand(vnptSession& session, const Json& request, TokenService& svc,
                        const VNPTHooks& hooks);

// The reply to one message of a connection, as the listener sends it: a
// message that is not a JSON object gets {"code": -1, "error": "Invalid JSON:
// ..."} and the connection goes on.
std::string vnptAnswerMessage(std::string_view text, vnptSession& session, TokenService& svc,
                              const VNPTHooks& hooks);

}  // namespace quilla
