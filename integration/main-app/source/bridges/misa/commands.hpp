// The MISA KYSO commands: one request object in, one reply envelope out.
// Also what the VNPT-CA bridge shares with this bridge: the reply envelope,
// the active certificate set (the certificates of the first listed token) and
// the certificate objects with their name texts.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "token/records.hpp"
#include "token/services.hpp"
#include "token/token_access.hpp"

namespace quilla {

// Reply codes.
inline constexpr const char* kMISACodeSuccess = "00";
inline constexpr const char* kMISACodeRefused = "01";    // unlisted action, no certificate
inline constexpr const char* kMISACodeSigning = "02";    // no token or signer, signing error
inline constexpr const char* kMISACodeCancelled = "03";  // PIN cancelled, bad certificate
inline constexpr const char* kMISACodeNoXML = "04";
inline constexpr const char* kMISACodeNoHash = "05";
inline constexpr const char* kMISACodeBadJSON = "99";

// The KYSO reply envelope: {"code", "data", "data_info", "jsCallBackFn",
// "jsObject", "message", "sessionId", "status"}, keys in byte order. `payload`
// goes into "data" and "data_info": a string as it is, null as "", anything
// else as its JSON text (keys sorted). `message` is "Success" for a success.
Json buildMISAResponse(bool status, const std::string& code, const std::string& message,
                       const Json& payload, const std::string& jsCallBackFn,
                       const std::string& jsObject, const std::string& sessionId);

// The active certificate set: the certificates of the first listed signing
// identity's token (same slot and same reader), in list order, with that
// token's reader and virtual slot. Empty when the identities cannot be listed.
struct MISAActiveSet {
    std::vector<CertificateInfo> certificates;
    std::shared_ptr<TokenAccess> local;   // the local token router, or none
    std::shared_ptr<TokenAccess> remote;  // the hub client (online mode), or none
    uint64_t slot = 0;

    bool empty() const { return certificates.empty(); }
};
MISAActiveSet getActiveCertificatesMac(TokenService& svc);

// A distinguished name as RFC 4514-style text: SERIALNUMBER, CN, OU, O,
// POSTALCODE, STREET, L, ST, C (several values of one type joined by "+"; the
// last CN and SERIALNUMBER only), then every other attribute, the last first,
// as "<dotted OID>=#<hex of its DER value>"; parts joined by ",".
std::string misaNameText(const X509_NAME* name);

// The certificate object of the certificate replies ("SerialNumber",
// "CAName", "FromDate", "ToDate", "SubjectName", "Subject", "Issuer",
// "RawCertificate", "HasPrivateKey"). Falls back on the record's own fields,
// with empty dates, when its DER does not parse.
Json misaCertificateObject(const CertificateInfo& info);

// The certificate-info object ("SerialNumber", "BudgetCode", "City",
// "Nation", "Name", "Detail", "Issuer"); an error when the DER does not parse.
Result<Json> misaCertificateInfoObject(const CertificateInfo& info);

// The tax code of a subject: the text after "MST:" in the last attribute that
// holds one (up to a further "MST:"), trimmed; empty when there is none.
std::string misaTaxCode(const X509_NAME* subject);

// The subject's common name (the last CN when there are several), or "".
std::string misaCommonName(const X509_NAME* name);

// A time point in the machine's local zone as "YYYY-MM-DD HH:MM:SS".
std::string misaLocalDateTime(Seconds t);

// The system-info object ("OS", "ProductName", "Version").
Json misaSystemInfo();

// One KYSO request: reads "action" (else "Action"), "sessionId" (else
// "SessionId"), "jsCallBackFn" and "jsObject", runs the action of the table
// and returns its envelope. Certificate queries and signing use `svc`.
Json handleMISACommandMac(const Json& request, TokenService& svc);

// The handlers of the action table, each with the request's common values.
Json handleMISAGetSingleCertMac(const Json& request, const std::string& sessionId,
                                const std::string& jsCallBackFn, const std::string& jsObject,
                                TokenService& svc);
Json handleMISAGetCertListMac(const Json& request, const std::string& sessionId,
                              const std::string& jsCallBackFn, const std::string& jsObject,
                              TokenService& svc);
Json handleMISAGetCertificateInfoMac(const Json& request, const std::string& sessionId,
                                     const std::string& jsCallBackFn, const std::string& jsObject,
                                     TokenService& svc);

}  // namespace quilla
