// The enveloped XML signature of a Vietnamese e-invoice: one reference to the
// invoice data element by its Id, one to an Object with the signing time,
// RSA-SHA256, the signer's subject name and certificate. The signature element
// is built as text and put into the document by a text search, so every other
// byte of the document stays as it came.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "service/xml/tree.hpp"
#include "support/error.hpp"
#include "token/signer.hpp"

namespace quilla {

// What one signature leaves for its diagnostic copies (the digests, the
// small canonical forms, the signature element and where it went into the
// document). Filled by SignVietInvoiceXML when asked for; the signed document
// itself is handed over with it to writeSignatureDiagnosticsLater, which
// makes the canonical form of the invoice data again from it.
struct SignatureDiagnostics {
    std::string dataId;  // the Id value of the invoice data element
    size_t dataCanonicalSize = 0;
    std::string dataDigest;
    std::string objectCanonical, objectDigest;
    std::string signedInfoCanonical;
    std::string signatureText;
    // The signed document is the input with `replaced` (at `at`) replaced by
    // `insertedLength` bytes.
    size_t at = 0;
    std::string replaced;
    size_t insertedLength = 0;
    // How far a signature that failed came: its copies end there.
    enum class Reached { Signed, SignedInfo, SignatureText } reached = Reached::Signed;
};

// Signs `document` at the element whose attribute Id is "_" + invoiceId and
// inserts the signature at `nodePath` (for the seller "/HDon/DSCKS/NBan").
// Only the signer's SignRawData is used. The invoice data is digested as its
// canonical form is made, without a copy of it. With `diagnostics` it also
// keeps what the diagnostic copies need there; when the token refuses or the
// signature finds no place, it hands the copies made so far (the input, the
// canonical forms, the signature element) to the writer itself.
Result<std::string> SignVietInvoiceXML(std::string_view document, std::string_view invoiceId,
                                       std::string_view nodePath, InvoiceSigner& signer,
                                       X509* certificate,
                                       SignatureDiagnostics* diagnostics = nullptr);

// Writes the diagnostic copies of a signature after its caller is done with
// the signed document: on a thread of their own, one signature after the
// other, they go into the folder debug_sign of the working directory (mode
// 0700; 01_input_raw.xml, 02_canonical_dlhdon.xml,
// 03_canonical_signedinfo.xml, 04_signature_element.xml, 05_final_signed.xml,
// each 0600, never through a symbolic link; best effort), and the canonical
// forms and digests to standard output. `signedDocument` must be the
// document SignVietInvoiceXML returned with `diagnostics`; the input copy is
// made from it. Returns at once: nothing of it is on the signing path.
void writeSignatureDiagnosticsLater(SignatureDiagnostics diagnostics, std::string signedDocument);
// Waits until the copies of every signature handed over so far are written.
void waitForSignatureDiagnostics();

// Puts `signature` into `document` at the element named by the last segment of
// `nodePath` (see the text search rules in the implementation).
Result<std::string> insertSignatureIntoXML(std::string_view document, std::string_view nodePath,
                                           std::string_view signature);

// "OID.0.9.2342.19200300.100.1.1=..., CN=..., O=..., S=..., C=..." from the
// certificate's subject; values unescaped.
std::string buildX509SubjectName(X509* certificate);

// Base64 of the SHA-256 of the canonical form of `node` (no inherited
// bindings), digested piece by piece without a copy of the whole form; its
// size in bytes into `size` when given.
std::string canonicalDigest(xmlNode node, size_t* size = nullptr);

// Escapes for values put into XML templates: element text (& < >) and
// attribute values (& < > ").
std::string xmlEscapeText(std::string_view s);
std::string xmlEscapeAttr(std::string_view s);

}  // namespace quilla
