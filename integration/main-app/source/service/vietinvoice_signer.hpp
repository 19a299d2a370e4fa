// The enveloped XML signature of a Vietnamese e-invoice: one reference to the
// invoice data element by its Id, one to an Object with the signing time,
// RSA-SHA256, the signer's subject name and certificate. The signature element
// is built as text and put into the document by a text search, so every other
// byte of the document stays as it came.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "token/signer.hpp"

namespace quilla {

// Signs `document` at the element whose attribute Id is "_" + invoiceId and
// inserts the signature at `nodePath` (for the seller "/HDon/DSCKS/NBan").
// Only the signer's SignRawData is used. Writes diagnostic copies into the
// folder debug_sign of the working directory (best effort) and prints the
// canonical forms and digests to standard output.
Result<std::string> SignVietInvoiceXML(std::string_view document, std::string_view invoiceId,
                                       std::string_view nodePath, InvoiceSigner& signer,
                                       X509* certificate);

// Puts `signature` into `document` at the element named by the last segment of
// `nodePath` (see the text search rules in the implementation).
Result<std::string> insertSignatureIntoXML(std::string_view document, std::string_view nodePath,
                                           std::string_view signature);

// "OID.0.9.2342.19200300.100.1.1=..., CN=..., O=..., S=..., C=..." from the
// certificate's subject; values unescaped.
std::string buildX509SubjectName(X509* certificate);

// Escapes for values put into XML templates: element text (& < >) and
// attribute values (& < > ").
std::string xmlEscapeText(std::string_view s);
std::string xmlEscapeAttr(std::string_view s);

}  // namespace quilla
