// The agent's side of the PDF signing helper: one `quilla-pdf-helper` process
// per PDF, started from the agent's own folder, sent the PDF and the signer
// certificate over its standard input; its one SHA-256 digest is signed on the
// token through the signer, and the signed PDF comes back. The PDF crosses
// only the pipes.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "token/signer.hpp"

namespace quilla {

// The look of one PDF signature; the helper checks page, box and image.
struct PDFOptions {
    std::string Reason{};    // "reason", left out when empty
    std::string Location{};  // "location", left out when empty
    uint32_t Page = 0;       // "page"; 0 means page 1
    bool Visible = false;    // "visible"
    double X = 0;            // "x": left edge of the box
    double Y = 0;            // "y": bottom edge
    double Width = 0;        // "width"
    double Height = 0;       // "height"
    Bytes Image{};           // "image" (Base64), left out when empty
};

Json toJson(const PDFOptions& o);
// Absent or null: all zero. A key of the wrong type is an error.
Result<PDFOptions> pdfOptionsFromJson(const Json& j);

inline constexpr size_t kMaxPDFSize = 20971520;          // 20 MiB
inline constexpr size_t kPDFHelperReadLimit = 41943040;  // 40 MiB read from the helper
inline constexpr std::chrono::seconds kPDFHelperDeadline{90};
inline constexpr const char* kPDFHelperName = "quilla-pdf-helper";

inline constexpr const char* kPDFSizeText = "PDF phải có kích thước từ 1 byte đến 20 MB";
inline constexpr const char* kPDFInvalidRequestText = "invalid PDF signing request";
inline constexpr const char* kPDFNoDocumentText = "PDF helper returned no signed document";
inline constexpr const char* kPDFUnexpectedText = "unexpected PDF helper response";
// Why reading the helper stopped when its output passed kPDFHelperReadLimit.
inline constexpr const char* kPDFHelperOverLimitText = "output over its limit of 40 MiB";

// Signs one PDF with the helper beside the agent's executable, under a 90 s
// deadline over the whole exchange (token signing included). The signer's
// errors come back unchanged. The helper is always reaped before the return.
Result<Bytes> signPDFWithOptions(const Bytes& pdf, X509* certificate, InvoiceSigner& signer,
                                 const PDFOptions& options);

// The same with a given helper program and deadline (tests).
struct PDFHelperLaunch {
    std::string program;  // absolute path
    std::chrono::milliseconds deadline = kPDFHelperDeadline;
};
Result<Bytes> signPDFWithHelper(const PDFHelperLaunch& launch, const Bytes& pdf, X509* certificate,
                                InvoiceSigner& signer, const PDFOptions& options);

// The same over Base64 text: the PDF as the helper takes it in its request,
// and the signed PDF as the helper sends it back, so a caller that has the
// document in Base64 already (an upload) never decodes and re-encodes it.
Result<std::string> signPDFBase64(std::string_view pdfBase64, X509* certificate,
                                  InvoiceSigner& signer, const PDFOptions& options);
Result<std::string> signPDFBase64WithHelper(const PDFHelperLaunch& launch,
                                            std::string_view pdfBase64, X509* certificate,
                                            InvoiceSigner& signer, const PDFOptions& options);

// The helper's path: quilla-pdf-helper in the folder of the running executable.
Result<std::string> pdfHelperPath();

// What can be told of a PDF before anyone is asked for a PIN, without the
// helper: its size (kPDFSizeText) and a cross-reference to read it from (a
// "startxref" near its end giving the offset of a cross-reference table or
// stream), without which the helper cannot open it. The texts are those the
// signing would end in. What passes may still be refused by the helper.
Status checkPDFBeforeSigning(std::string_view pdf);

}  // namespace quilla
