// The eSigner bridge's commands: the tax portal's pages send one JSON object
// per message and get one JSON object back, with upper-case keys. This area
// reads a request, plans the items to sign (refusing malformed input before
// any token is touched), picks the certificate, and signs raw data items and
// tax-declaration XML after the user typed the PIN; every signature is
// checked against the certificate before it leaves.
//
//   Json reply = handleESignerRequest(request, *globalTokenSvc);
//   ws.write(writeJsonCompact(reply));
//
// The file commands (choosing a file on the disk, signing it) belong to the
// connection's file session (bridges/esigner/files.hpp), which hands every
// other request to handleESignerRequest.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/common/pin_prompt.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "token/services.hpp"
#include "token/signer.hpp"

namespace quilla {

// Limits of one request: items, and their decoded bytes in all.
inline constexpr size_t kESignerMaxItems = 100;
inline constexpr size_t kESignerMaxBytes = 2097152;  // 2 MiB

// Texts of the failure replies.
inline constexpr const char* kESInvalidJSON = "Yêu cầu phải là JSON text hợp lệ";
inline constexpr const char* kESNotImplemented =
    "Lệnh eSigner %s chưa được triển khai; không thực hiện ký hoặc tải lên";
inline constexpr const char* kESBadBase64 = "BASE64_VALUE không hợp lệ";
inline constexpr const char* kESTooMany = "Vượt giới hạn 100 tài liệu / 2 MB";
inline constexpr const char* kESNoGDTPath = "Thiếu GDT_SIGN_PATH";
inline constexpr const char* kESNoBankPath = "Thiếu BANK_SIGN_PATH";
inline constexpr const char* kESNTDTForm =
    "Dữ liệu NTDT phải có dạng ngân-hàng@thuế và đường dẫn ký";
inline constexpr const char* kESNTDTCode = "NTDT_SIGN_CODE chưa hỗ trợ: %s";
inline constexpr const char* kESCertValidity = "Chứng thư chưa có hiệu lực hoặc đã hết hạn";
inline constexpr const char* kESCertNotRSA = "eSigner yêu cầu chứng thư RSA";
inline constexpr const char* kESSerialMismatch = "Serial chứng thư không khớp yêu cầu website";
inline constexpr const char* kESTaxCodeMismatch =
    "Mã số thuế trên chứng thư không khớp yêu cầu website";
inline constexpr const char* kESNoCertificate =
    "Không có chứng thư hợp lệ khớp serial/mã số thuế yêu cầu";
inline constexpr const char* kESChoiceCancelled = "Đã hủy chọn chứng thư";
inline constexpr const char* kESIdentityChanged =
    "USB hoặc chứng thư đã thay đổi; chọn lại trước khi ký";
inline constexpr const char* kESKeyNotRSA = "Chứng thư không phải RSA";
inline constexpr const char* kESNothingSigned = "Không có chữ ký được tạo";

// One thing to sign: raw data (no path) or a tax-declaration XML document
// signed at `path`; `separator` goes before its result in the joined reply
// ("", "," or "@").
struct esItem {
    Bytes data;
    std::string path;
    std::string separator;
};

// A request key's text: empty when it is missing or not a JSON string.
std::string esField(const Json& request, std::string_view key);
// The command: CODE in upper case.
std::string esCode(const Json& request);

// The failure reply: CODE, SUCCESS "FALSE", RESULT "FAIL", MESSAGE and ERROR
// (both `error`), SIGNED_CONTENT and PIN_CODE (both empty). Keys in byte order.
Json esFailure(const std::string& code, const std::string& error);

// The items of a signing request, checked whole before anything is signed:
// Base64, the limits, the NTDT forms and paths, and every XML document.
Result<std::vector<esItem>> esPlan(const Json& request);

// Whether a certificate may sign for the request at `now`: valid then, an RSA
// key, and the serial and tax-code filters the request turned on.
Status esCheckCertificate(const Json& request, X509* cert, TimePoint now);

// Signs the items in order and joins their Base64 results with their
// separators; the first failure ends the batch.
Result<std::string> esSignItems(const std::string& code, const std::vector<esItem>& items,
                                X509* cert, InvoiceSigner& signer, TimePoint now);

// What handleESignerRequest uses beyond the request; tests replace parts.
struct ESignerHooks {
    // Lists the signing identities (listVNPTIdentities).
    std::function<Result<std::vector<vnptIdentity>>(TokenService&)> enumerate;
    // Asks the user to choose among several (chooseVNPTIdentity).
    std::function<Result<int64_t>(const std::vector<vnptIdentity>&)> choose;
    // The gated PIN prompt and signing run (promptPINAndSign).
    std::function<Status(const std::string& company, const std::string& taxCode,
                         const std::string& purpose, const std::string& mode,
                         const SignWithPIN& sign)>
        promptPINAndSign;
    // Signs a PDF on page 1 without a visible signature (signPDFWithOptions).
    std::function<Result<Bytes>(const Bytes& pdf, X509* cert, InvoiceSigner& signer)> signPDF;
    // The current time.
    std::function<TimePoint()> now;
};
// The agent's own.
const ESignerHooks& defaultESignerHooks();

// Answers one request that is not a file command. `file` (with `pdf`) comes
// only from the file session's signing command: the file is signed as one
// raw item, or as a PDF.
Json handleESignerRequest(const Json& request, TokenService& svc, const Bytes* file = nullptr,
                          bool pdf = false, const ESignerHooks& hooks = defaultESignerHooks());

}  // namespace quilla
