// The XML kind of the file-signing route. A document in the e-invoice layout
// (an HDon root holding DLHDon with Id "_<id>" and DSCKS/NBan) gets the seller's
// e-invoice signature, as the link flow makes it; any other well-formed
// document gets an enveloped signature over the whole document, appended as
// the last child of its root. Everything that can fail is checked before the
// token is asked to sign.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "service/vietinvoice_signer.hpp"
#include "service/xml/document.hpp"
#include "support/error.hpp"
#include "token/signer.hpp"

namespace quilla {

inline constexpr const char* kSellerSignaturePath = "/HDon/DSCKS/NBan";

enum class XmlFileKind { EInvoice, Enveloped };

struct PreparedXmlFile {
    XmlFileKind kind = XmlFileKind::Enveloped;
    std::string invoiceId;  // EInvoice: the Id of DLHDon without its "_"
    XmlDocPtr doc;          // Enveloped: the parsed document
};

// Parses and checks a document and decides its signature.
Result<PreparedXmlFile> prepareXmlFile(std::string_view document);

// Signs a prepared document (`document` is the text it was prepared from).
// An e-invoice's signature fills `diagnostics` (see SignVietInvoiceXML) when given.
Result<std::string> signXmlFile(std::string_view document, PreparedXmlFile& prepared,
                                InvoiceSigner& signer, X509* certificate,
                                SignatureDiagnostics* diagnostics = nullptr);

// The enveloped signature over a whole document: Reference URI "", the
// enveloped-signature transform and the exclusive canonical form (without
// comments), RSA-SHA256, the certificate in KeyInfo. Adds the Signature
// element to `doc`, checks the written result against what was signed, and
// returns it.
Result<std::string> signEnvelopedXML(xmlDoc* doc, std::string_view input, InvoiceSigner& signer,
                                     X509* certificate);

}  // namespace quilla
