// The e-invoice XML signature of the MISA and VNPT-CA bridges: an enveloped
// signature (Id "seller") with RSA-SHA256, one reference to the invoice or
// declaration data element by its Id (or to the whole document), one to an
// Object "SigningTime" with the signing time, the signer's subject name and
// certificate. It is built as text and put into the document at
// /TKhai/DSCKS/NNT (tax declarations) or /HDon/DSCKS/NBan (invoices), so every
// other byte of the document stays as it came.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/timefmt.hpp"
#include "token/signer.hpp"

namespace quilla {

// What can be told of a document before the PIN is asked for: it parses, it
// has an element, and it offers the place the signature goes into. A document
// that passes can still fail only at the token. The texts are those the
// signing gives for the same faults.
Status checkMISAXML(std::string_view document);

// Signs with the signer's SignRawData; the signature is checked against the
// certificate's public key before the document is returned. The signing time
// is the local time when the data digest has been computed.
Result<std::string> signMISAXMLInternal(std::string_view document, InvoiceSigner& signer,
                                        X509* certificate);

// The same with the clock reading given (written in the local zone).
Result<std::string> signMISAXMLInternal(std::string_view document, InvoiceSigner& signer,
                                        X509* certificate, TimePoint signingTime);

}  // namespace quilla
