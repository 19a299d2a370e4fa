#include "bridges/common/invoice_xml.hpp"

#include <optional>

#include "service/vietinvoice_signer.hpp"
#include "service/xml/tree.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/x509_fields.hpp"
#include "token/reader.hpp"

namespace quilla {

namespace {

constexpr std::string_view kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

constexpr std::string_view kSignatureId = "seller";
constexpr std::string_view kSigningTimeId = "SigningTime";
constexpr std::string_view kDeclarationPath = "/TKhai/DSCKS/NNT";
constexpr std::string_view kInvoicePath = "/HDon/DSCKS/NBan";

// The data elements looked for, in this order.
constexpr std::string_view kDataElements[] = {"DLTKhai", "DLHDon", "HDon", "TKhai"};

bool isIdName(std::string_view local) {
    return local.size() == 2 && (local[0] == 'i' || local[0] == 'I') &&
           (local[1] == 'd' || local[1] == 'D');
}

// The value of the element's first attribute named Id in any letter case
// whose value is not empty, or empty.
std::string_view idValue(xmlNode element) {
    for (const xmlAttr& a : element.attrs()) {
        if (isIdName(a.Name.Local) && !a.Value.empty()) {
            return a.Value;
        }
    }
    return {};
}

struct Reference {
    xmlNode element;
    std::string id;
};

Reference chooseReference(xmlNode root) {
    for (std::string_view name : kDataElements) {
        xmlNode candidate = findNodeByName(root, name);
        if (!candidate) {
            continue;
        }
        if (std::string_view id = idValue(candidate); !id.empty()) {
            return {candidate, std::string(id)};
        }
    }
    if (xmlNode any = findAnyNodeWithAttr(root, "Id")) {
        return {any, std::string(idValue(any))};
    }
    return {};
}

std::string sha256Base64(std::string_view data) {
    return base64Encode(sha256(data));
}

Result<std::string> canonicalOf(const std::string& text, const char* what) {
    auto tree = parseXMLToDOM(text);
    if (!tree) {
        return failWrap(std::string("parse ") + what + " XML failed: %w", tree.error());
    }
    std::string out;
    c14nSerialize(tree->root(), out, {});
    return out;
}

// An empty element: " />" in the inserted text, an end tag in the text to sign.
std::string algorithmElement(std::string_view name, std::string_view algorithm, bool shortForm) {
    std::string open = "<" + std::string(name) + " Algorithm=\"" + std::string(algorithm) + "\"";
    return shortForm ? open + " />" : open + "></" + std::string(name) + ">";
}

std::string signedInfoChildren(const std::string& dataUri, const std::string& d1,
                               const std::string& d2, bool shortForm) {
    return algorithmElement("CanonicalizationMethod", kC14N, shortForm) +
           algorithmElement("SignatureMethod", kRsaSha256, shortForm) + "<Reference URI=\"" +
           xmlEscapeAttr(dataUri) + "\"><Transforms>" +
           algorithmElement("Transform", kEnveloped, shortForm) + "</Transforms>" +
           algorithmElement("DigestMethod", kSha256, shortForm) + "<DigestValue>" + d1 +
           "</DigestValue></Reference><Reference URI=\"#" + std::string(kSigningTimeId) + "\">" +
           algorithmElement("DigestMethod", kSha256, shortForm) + "<DigestValue>" + d2 +
           "</DigestValue></Reference>";
}

std::string objectChildren(const std::string& signingTime) {
    std::string dsig(kDsig);
    return "<SignatureProperties xmlns=\"" + dsig +
           "\"><SignatureProperty Id=\"SignatureProperty\" Target=\"#" + std::string(kSignatureId) +
           "\" xmlns=\"" + dsig + "\"><SigningTime xmlns=\"" + dsig + "\">" +
           xmlEscapeText(signingTime) + "</SigningTime></SignatureProperty>" +
           "</SignatureProperties>";
}

// Tax declarations get the signature in NNT, everything else in the seller's NBan.
std::string_view insertionPath(std::string_view document) {
    bool declaration = document.find("<TKhai") != std::string_view::npos ||
                       document.find("<DLTKhai") != std::string_view::npos;
    return declaration ? kDeclarationPath : kInvoicePath;
}

Result<std::string> signDocument(std::string_view document, InvoiceSigner& signer,
                                 X509* certificate, std::optional<TimePoint> fixedTime) {
    auto tree = parseXMLToDOM(document);
    if (!tree) {
        return failWrap("parse XML failed: %w", tree.error());
    }
    xmlNode root = tree->root();
    if (!root) {
        // Nothing to digest: an empty text or one without any element.
        return fail("parse XML failed: the document has no element");
    }
    if (certificate == nullptr) {
        return fail("RSA sign failed: no certificate");
    }

    Reference ref = chooseReference(root);
    std::string dataUri = ref.element && !ref.id.empty() ? "#" + ref.id : "";
    std::string d1 = canonicalDigest(ref.element ? ref.element : root);

    std::string signingTime = localTimeText(
        fixedTime ? *fixedTime : std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
    std::string dsig(kDsig);
    std::string objectText = "<Object Id=\"" + std::string(kSigningTimeId) + "\" xmlns=\"" + dsig +
                             "\">" + objectChildren(signingTime) + "</Object>";
    auto objectCanonical = canonicalOf(objectText, "Object");
    if (!objectCanonical) {
        return std::unexpected(objectCanonical.error());
    }
    std::string d2 = sha256Base64(*objectCanonical);

    std::string signedInfoText = "<SignedInfo xmlns=\"" + dsig + "\">" +
                                 signedInfoChildren(dataUri, d1, d2, false) + "</SignedInfo>";
    auto signedInfoCanonical = canonicalOf(signedInfoText, "SignedInfo");
    if (!signedInfoCanonical) {
        return std::unexpected(signedInfoCanonical.error());
    }

    auto signature = signer.SignRawData(stringToBytes(*signedInfoCanonical));
    if (!signature) {
        return failWrap("RSA sign failed: %w", signature.error());
    }
    // Nothing leaves unless it verifies against the certificate it names.
    if (auto ok = verifyDigestSignature(X509_get0_pubkey(certificate), sha256(*signedInfoCanonical),
                                        *signature);
        !ok) {
        return failWrap("RSA sign failed: the signature does not match the certificate: %w",
                        ok.error());
    }

    std::string signatureText =
        "<Signature Id=\"" + std::string(kSignatureId) + "\" xmlns=\"" + dsig + "\"><SignedInfo>" +
        signedInfoChildren(dataUri, d1, d2, true) + "</SignedInfo><SignatureValue>" +
        base64Encode(*signature) + "</SignatureValue><KeyInfo><X509Data><X509SubjectName>" +
        xmlEscapeText(buildX509SubjectName(certificate)) + "</X509SubjectName><X509Certificate>" +
        base64Encode(certificateDer(certificate)) +
        "</X509Certificate></X509Data></KeyInfo><Object Id=\"" + std::string(kSigningTimeId) +
        "\">" + objectChildren(signingTime) + "</Object></Signature>";

    return insertSignatureIntoXML(document, insertionPath(document), signatureText);
}

}  // namespace

Status checkMISAXML(std::string_view document) {
    {
        auto tree = parseXMLToDOM(document);
        if (!tree) {
            return failWrap("parse XML failed: %w", tree.error());
        }
        if (!*tree) {
            return fail("parse XML failed: the document has no element");
        }
    }
    // The insertion is a text search: an empty signature finds the same place.
    if (auto probe = insertSignatureIntoXML(document, insertionPath(document), ""); !probe) {
        return std::unexpected(probe.error());
    }
    return {};
}

Result<std::string> signMISAXMLInternal(std::string_view document, InvoiceSigner& signer,
                                        X509* certificate) {
    return signDocument(document, signer, certificate, std::nullopt);
}

Result<std::string> signMISAXMLInternal(std::string_view document, InvoiceSigner& signer,
                                        X509* certificate, TimePoint signingTime) {
    return signDocument(document, signer, certificate, signingTime);
}

}  // namespace quilla
