// The S-Invoice bridge's commands: what Viettel's S-Invoice portals send to
// their signing plugin over a local WebSocket, and the replies. A connection
// asks for the certificate ("getCert" or "uploadCert": the user picks one in
// the certificate picker), then sends data items ("sign") that come back
// signed with it after one PIN entry: each item hashed with SHA-1, each digest
// signed on the token, each signature checked against the chosen certificate
// before it leaves. One certificate or signing request runs at a time in the
// whole process; meanwhile sinvoiceSigningActive keeps the status poller off
// the token. Every step leaves a line in ~/.quillasign/sinvoice.log.
//
// The listeners and the Host and Origin rules are in bridges/sinvoice/listener.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/common/selection.hpp"
#include "support/error.hpp"
#include "support/strings.hpp"
#include "token/services.hpp"

namespace quilla {

// Held for the whole handling of one "getCert", "uploadCert" or "sign";
// only ever try-locked.
extern std::mutex sinvoiceInteraction;

// The most items one "sign" may carry.
inline constexpr size_t kSinvoiceMaxItems = 128;

// Failure codes, as the portal reads them.
inline constexpr const char* kSinvoiceInvalidRequest = "INVALID_REQUEST";
inline constexpr const char* kSinvoiceUnsupported = "UNSUPPORTED_COMMAND";
inline constexpr const char* kSinvoiceBusy = "SIGNING_IN_PROGRESS";
inline constexpr const char* kSinvoiceValueEmpty = "VALUE_EMPTY";
inline constexpr const char* kSinvoiceNoToken = "NO_USB_TOKEN_TO_SIGN";
inline constexpr const char* kSinvoiceInvalidCert = "INVALID_CERT_TO_SIGN";
inline constexpr const char* kSinvoiceSignError = "HAVE_ERROR_WHEN_SIGING";

// Texts of the agent's own failures (they reach the PIN run and the log,
// never the portal).
inline constexpr const char* kSinvoiceTooManyItems = "Quá nhiều dữ liệu trong một lần ký";
inline constexpr const char* kSinvoiceBadItems =
    "dataSign phải chứa các phần Base64 không rỗng, cách nhau bằng dấu cách";
inline constexpr const char* kSinvoiceNoReader = "Không có kết nối Token";
inline constexpr const char* kSinvoiceEmptySignature = "Token trả chữ ký rỗng";
inline constexpr const char* kSinvoiceCertificateChanged = "Chứng thư đã thay đổi";

// One request: the values of the five keys, empty when missing or null.
struct sinvoiceRequest {
    std::string token;
    std::string type;
    std::string dataSign;
    std::string serialToCheck;
    std::string messageCode;
};

// Reads one text message into `out`. The message must be one JSON object;
// keys are matched without regard to the case of ASCII letters; other keys
// are ignored whatever they hold; each of the five keys must hold a text or
// null, and may appear only once in any letter case (a message that names one
// twice is refused: which one the portal meant cannot be told). On failure
// `out` keeps what was read before the fault (the trace names the type).
Status parseSinvoiceRequest(std::string_view message, sinvoiceRequest& out);

// One reply; absent values are written as null.
struct sinvoiceResponse {
    std::optional<std::string> certRaw;
    std::optional<std::string> signValue;
    std::optional<std::string> serial;
    std::optional<std::string> messageCode;

    bool success() const { return !messageCode.has_value(); }
};

// The reply's message: the object with its keys in the order certRaw,
// signValue, serial, messageCode, and a line feed.
std::string sinvoiceResponseText(const sinvoiceResponse& response);

// A failure reply: only messageCode.
sinvoiceResponse sinvoiceFailure(std::string code);

// The items of "dataSign": trimmed of white space, split at every blank (two
// blanks in a row give an empty item), at most kSinvoiceMaxItems, each strict
// standard Base64 with padding (line breaks inside an item are skipped) that
// decodes to at least one byte.
Result<std::vector<Bytes>> decodeSinvoiceData(std::string_view text);

// certRaw ("<issuer common name>,<DER in Base64>") and serial (upper-case
// hexadecimal without leading zeros) of the identity's certificate.
Result<sinvoiceResponse> sinvoiceCertificate(const vnptIdentity& identity);

// Run inside each PIN attempt before the PIN is used: fails when the chosen
// identity is no longer the one listed.
using SinvoiceRecheck = std::function<Status()>;

// The batch signer of a connection: one Base64 signature per item, in order.
using SinvoiceSign = std::function<Result<std::vector<std::string>>(
    const vnptIdentity& identity, const std::vector<Bytes>& items, const SinvoiceRecheck& recheck)>;

// Asks for the PIN once (promptPINAndSign: the prompt gate, the sign activity,
// up to three prompts after wrong PINs) and signs every item with it.
Result<std::vector<std::string>> signSinvoiceBatch(const vnptIdentity& identity,
                                                   const std::vector<Bytes>& items,
                                                   const SinvoiceRecheck& recheck = {});

// Signs the SHA-1 digest of each item on the identity's own reader (local
// router, else hub client) and checks each signature against the identity's
// certificate (RSA PKCS#1 v1.5 over the SHA-1 DigestInfo). The first failure
// ends the batch; nothing signed before it is returned.
Result<std::vector<std::string>> signSinvoiceItems(const std::string& pin,
                                                   const std::vector<Bytes>& items,
                                                   const vnptIdentity& identity);

// One line of ~/.quillasign/sinvoice.log (folder 0700, file 0600): the local
// time in RFC 3339 with whole seconds, a blank and the phase. Failures drop
// the line.
void sinvoiceTrace(std::string_view phase);

// The state of one WebSocket connection.
struct sinvoiceSession {
    // The connection's certificate choice; every certificate request opens the picker.
    vnptSession selection;
    SinvoiceSign sign;

    // Handles one request (the steps and their order are the protocol's).
    sinvoiceResponse handle(const sinvoiceRequest& request, TokenService& svc);
};

// A session with the agent's own picker, identity list and batch signer.
sinvoiceSession newSinvoiceSession();

// The response to one message of a connection, as the listener sends it: a
// binary message, or one that is not a request, gets INVALID_REQUEST;
// `request` keeps what was read of it.
sinvoiceResponse sinvoiceAnswerMessage(std::string_view message, bool binary,
                                       sinvoiceSession& session, TokenService& svc,
                                       sinvoiceRequest& request);

}  // namespace quilla
