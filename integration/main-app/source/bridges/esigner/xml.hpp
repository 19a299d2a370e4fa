// The XML signature of the tax authority's online registration forms: the
// checks a document must pass before anything is signed, and the Signature
// element (exclusive canonical form with comments, an XPath Filter 2.0
// reference to the signed element, a signing-time property) appended to the
// root. Works on libxml2's tree and canonicalisers.
#pragma once

#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/xml/document.hpp"
#include "support/error.hpp"
#include "support/strings.hpp"
#include "token/signer.hpp"

namespace quilla {

// Largest document accepted, in bytes.
inline constexpr size_t kESignerXmlMaxBytes = 2 * 1024 * 1024;

// A checked document and the element to sign inside it (owned by the document).
struct ESignerDocument {
    XmlDocPtr doc;
    ::xmlNode* signedElement = nullptr;
};

// Checks a document and resolves the sign path ("/Root/Child/..."); every
// refusal carries the text the portal shows.
Result<ESignerDocument> parseESignerXML(std::string_view document, std::string_view path);

// Checks, then signs through `signer`'s digest signing; `signingTime` is
// written in local time. Returns the whole signed document.
Result<std::string> signESignerXML(std::string_view document, std::string_view path,
                                   X509* certificate, InvoiceSigner& signer,
                                   std::chrono::system_clock::time_point signingTime);

enum class ESignerHashKind { Sha1, Sha256 };

struct ESignerHash {
    ESignerHashKind hash;
    std::string digestMethod;     // the DigestMethod identifier
    std::string signatureMethod;  // the SignatureMethod identifier
};

// The hash pair from the algorithm with which the certificate was signed.
Result<ESignerHash> esHash(X509* certificate);

// SHA-1 for Sha1, else SHA-256.
Bytes esDigest(ESignerHashKind hash, std::string_view data);

// Exclusive canonical form with comments and the prefix list "#default" of a
// detached copy of `element` (its own namespace declared on the copy).
Result<std::string> esCanonical(const ::xmlNode* element);

// Small builders: a child element in the parent's namespace with an optional
// text; a child with an Algorithm attribute; an InclusiveNamespaces child with
// the prefix list "#default".
::xmlNode* esChild(::xmlNode* parent, const char* name, const std::string& text = "");
::xmlNode* esAlgorithm(::xmlNode* parent, const char* name, const std::string& algorithm);
::xmlNode* esInclusive(::xmlNode* parent);

}  // namespace quilla
