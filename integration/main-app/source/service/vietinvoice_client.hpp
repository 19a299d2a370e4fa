// The client of the outside e-invoice service named in a signing link: it
// downloads the invoice to sign and submits the signed invoice, both with the
// link's token. HTTPS only, checked against the system's trust store
// (SSL_CERT_FILE names another bundle); no redirect is followed, since it
// would carry the token to another host; every call has a time limit and a
// limit on the reply's size.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/vietinvoice_protocol.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace quilla {

inline constexpr const char* kVietInvoiceAPIPath = "/api/v1";
inline constexpr const char* kDownloadPath = "/invoice/download/multiple-invoices-seller-signing";
inline constexpr const char* kSubmitPath = "/invoice/complete-seller-signing";

class VietInvoiceClient {
  public:
    explicit VietInvoiceClient(VietInvoiceProtocolData data) : Data(std::move(data)) {}

    // The invoice XML of the link's invoice.
    Result<std::string> DownloadInvoiceXML();
    // Submits the signed invoice; the service's reply as a JSON object (a
    // reply that is not one gives {"success": true, "raw": <text>}).
    Result<Json> SendSignedXML(std::string_view signedXml, std::string_view signerName);
    // A POST to `path` of the service's API, with the headers of both calls.
    http::ClientRequest post(const char* path, size_t bodyLimit) const;

    VietInvoiceProtocolData Data;
    std::chrono::milliseconds Timeout{30000};
    size_t DownloadLimit = 64u << 20;  // a 20 MB invoice with every "<" escaped
    size_t ReplyLimit = 1u << 20;
};

// How the download's reply carries the XML: the "xml" of the first object of
// an array, the "xml" or "data" text of an object, the first text of its
// "data" array, or else the whole body.
std::string invoiceXmlFromReply(const std::string& body);

// A JSON value written as a log line shows a map: "map[key:value ...]" with
// the keys in order, escaped and cut to a readable length.
std::string replyForLog(const Json& value);

}  // namespace quilla
