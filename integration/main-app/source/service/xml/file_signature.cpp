/*
 * Signs an XML file in one of two ways, in two steps. prepareXmlFile parses the text, picks the
 * kind and tries out what an e-invoice signature needs, all without a signer; signXmlFile then
 * signs according to that result. An e-invoice goes on as text plus its id, while other documents
 * go on as the libxml2 tree kept in PreparedXmlFile, which signEnvelopedXML changes in place. That
 * method digests the tree, adds the Signature element, signs its SignedInfo, writes the text and
 * parses it again to compare.
 */
#include "service/xml/file_signature.hpp"

#include <cstring>
#include <vector>

#include "service/vietinvoice_signer.hpp"
#include "service/xml/libxml2.hpp"
#include "service/xml/tree.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

namespace {

// These identifiers are written into the signature and tell a verifier which steps to repeat, so
// each has to agree with what signEnvelopedXML computes.
constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}
const char* C(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}
struct XmlFree {
    void operator()(xmlChar* p) const { (*libxml2().xmlFree)(p); }
};

// Only the local name is compared, so a namespace prefix makes no difference; null and non-element
// nodes give false.
bool named(const ::xmlNode* n, const char* name) {
    return n != nullptr && n->type == XML_ELEMENT_NODE && std::strcmp(C(n->name), name) == 0;
}

const ::xmlNode* childNamed(const ::xmlNode* parent, const char* name) {
    for (const ::xmlNode* c = parent->children; c != nullptr; c = c->next) {
        if (named(c, name)) {
            return c;
        }
    }
    return nullptr;
}

// The Id of DLHDon when the document has the e-invoice layout, else empty.
std::string eInvoiceDataId(const ::xmlNode* root) {
    if (!named(root, "HDon")) {
        return {};
    }
    const ::xmlNode* data = childNamed(root, "DLHDon");
    const ::xmlNode* signatures = childNamed(root, "DSCKS");
    // A missing part is no error: the empty result makes prepareXmlFile choose the enveloped
    // signature.
    if (data == nullptr || signatures == nullptr || childNamed(signatures, "NBan") == nullptr) {
        return {};
    }
    std::unique_ptr<xmlChar, XmlFree> id(libxml2().xmlGetNoNsProp(data, X("Id")));
    // The Id needs an underscore and at least one character after it: _42 is taken, while _ and 42
    // are not.
    if (!id || id.get()[0] != '_' || id.get()[1] == 0) {
        return {};
    }
    return C(id.get());
}

size_t countElementsWithId(xmlNode root, std::string_view value) {
    size_t count = 0;
    // An explicit stack takes the place of recursion, so deep nesting costs heap and not call
    // stack.
    std::vector<xmlNode> todo{root};
    while (!todo.empty()) {
        xmlNode n = todo.back();
        todo.pop_back();
        if (n.isText()) {
            continue;
        }
        for (const xmlAttr& a : n.attrs()) {
            if (a.Name.Local == "Id" && a.Value == value) {
                ++count;
                break;
            }
        }
        for (xmlNode c : n.children()) {
            todo.push_back(c);
        }
    }
    return count;
}

// Whether an element named `name` sits exactly at /HDon/DSCKS/NBan/<name>.
bool atSellerSlot(xmlNode root, std::string_view name) {
    static const std::vector<std::string_view> kPath = {"HDon", "DSCKS", "NBan"};
    std::vector<std::pair<xmlNode, size_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [n, depth] = todo.back();
        todo.pop_back();
        if (n.isText()) {
            continue;
        }
        std::string_view local = n.name().Local;
        if (local == name) {
            return depth == kPath.size();
        }
        // depth is the number of path steps matched above n. The slot is HDon 0, DSCKS 1, NBan 2
        // and the wanted element 3; below any element off the path the depth becomes 4, which
        // neither equals 3 nor lets the path resume.
        bool onPath = depth < kPath.size() && local == kPath[depth];
        for (xmlNode c : n.children()) {
            todo.push_back({c, onPath ? depth + 1 : kPath.size() + 1});
        }
    }
    return false;
}

::xmlNode* addChild(::xmlNode* parent, const char* name, const std::string& text = "") {
    ::xmlNode* n = libxml2().xmlNewDocNode(parent->doc, parent->ns, X(name), nullptr);
    libxml2().xmlAddChild(parent, n);
    // xmlNodeAddContentLen takes the text as it is, while content given to xmlNewDocNode would be
    // read for entity references.
    if (!text.empty()) {
        libxml2().xmlNodeAddContentLen(n, X(text.c_str()), static_cast<int>(text.size()));
    }
    return n;
}

::xmlNode* addAlgorithm(::xmlNode* parent, const char* name, const char* algorithm) {
    ::xmlNode* n = addChild(parent, name);
    libxml2().xmlNewProp(n, X("Algorithm"), X(algorithm));
    return n;
}

int outsideSubtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
    return insideSubtree(user, node, parent) ? 0 : 1;
}

// The canonical SignedInfo of a signature, as a verifier computes it.
Result<std::string> canonicalSignedInfo(xmlDoc* doc, ::xmlNode* signature) {
    ::xmlNode* signedInfo = const_cast<::xmlNode*>(childNamed(signature, "SignedInfo"));
    if (signedInfo == nullptr) {
        return fail("signature without SignedInfo");
    }
    // The xmlns declaration sits on Signature, outside the subtree, but the exclusive form writes
    // it on SignedInfo because that element uses the namespace.
    return canonicalForm(doc, insideSubtree, signedInfo, XML_C14N_EXCLUSIVE_1_0, false, false);
}

// The document as the enveloped-signature transform leaves it: every node but
// the signature, in the exclusive canonical form without comments.
Result<std::string> canonicalWithout(xmlDoc* doc, ::xmlNode* signature) {
    return canonicalForm(doc, outsideSubtree, signature, XML_C14N_EXCLUSIVE_1_0, false, false);
}

// The last element child of the root, when it is a signature of ours.
::xmlNode* lastSignature(xmlDoc* doc) {
    ::xmlNode* root = libxml2().xmlDocGetRootElement(doc);
    ::xmlNode* last = root != nullptr ? libxml2().xmlLastElementChild(root) : nullptr;
    if (!named(last, "Signature") || last->ns == nullptr ||
        std::strcmp(C(last->ns->href), kDsig) != 0) {
        return nullptr;
    }
    return last;
}

}  // namespace

Result<PreparedXmlFile> prepareXmlFile(std::string_view document) {
    auto doc = parseUntrustedXML(document);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    PreparedXmlFile prepared;
    std::string id = eInvoiceDataId(libxml2().xmlDocGetRootElement(doc->get()));
    // The tree is kept only for the enveloped kind; an e-invoice is signed from its text.
    if (id.empty()) {
        prepared.kind = XmlFileKind::Enveloped;
        prepared.doc = std::move(*doc);
        return prepared;
    }
    // The e-invoice signature reads the document with its own parser and puts
    // the signature in by a text search: both must work before any signing.
    auto tree = parseXMLToDOM(document);
    if (!tree) {
        return failWrap("parse XML failed: %w", tree.error());
    }
    if (!*tree || countElementsWithId(tree->root(), id) != 1) {
        return fail("more than one element has Id='" + id + "'");
    }
    // The text search must land in the seller's slot, not in some other NBan.
    constexpr std::string_view kProbe = "QuillaSignatureProbe";
    // A trial run with an empty marker element: its result is only searched for where the marker
    // landed and then dropped.
    auto probe =
        insertSignatureIntoXML(document, kSellerSignaturePath, "<" + std::string(kProbe) + "/>");
    if (!probe) {
        return std::unexpected(probe.error());
    }
    auto probeTree = parseXMLToDOM(*probe);
    if (!probeTree || !*probeTree || !atSellerSlot(probeTree->root(), kProbe)) {
        return fail("the signature would not be placed in /HDon/DSCKS/NBan");
    }
    prepared.kind = XmlFileKind::EInvoice;
    // eInvoiceDataId has already made sure of the underscore and a character behind it, so _42
    // gives 42.
    prepared.invoiceId = id.substr(1);
    return prepared;
}

Result<std::string> signXmlFile(std::string_view document, PreparedXmlFile& prepared,
                                InvoiceSigner& signer, X509* certificate,
                                SignatureDiagnostics* diagnostics) {
    if (prepared.kind == XmlFileKind::EInvoice) {
        return SignVietInvoiceXML(document, prepared.invoiceId, kSellerSignaturePath, signer,
                                  certificate, diagnostics);
    }
    // This changes prepared.doc, so a prepared enveloped document serves for one signature; a
    // second call would digest and extend the signed tree.
    return signEnvelopedXML(prepared.doc.get(), document, signer, certificate);
}

Result<std::string> signEnvelopedXML(xmlDoc* doc, std::string_view input, InvoiceSigner& signer,
                                     X509* certificate) {
    ::xmlNode* root = libxml2().xmlDocGetRootElement(doc);
    if (root == nullptr) {
        return fail("the document has no root element");
    }
    // Taken before the Signature element is added, so it equals what a verifier gets after the
    // enveloped-signature transform has removed that element.
    auto whole = canonicalForm(doc, nullptr, nullptr, XML_C14N_EXCLUSIVE_1_0, false, false);
    if (!whole) {
        return std::unexpected(whole.error());
    }
    std::string digest = base64Encode(sha256(*whole));

    ::xmlNode* signature = libxml2().xmlNewDocNode(doc, nullptr, X("Signature"), nullptr);
    libxml2().xmlAddChild(root, signature);
    // addChild copies the namespace of the parent, so it has to be set before the first child is
    // made.
    libxml2().xmlSetNs(signature, libxml2().xmlNewNs(signature, X(kDsig), nullptr));
    ::xmlNode* signedInfo = addChild(signature, "SignedInfo");
    addAlgorithm(signedInfo, "CanonicalizationMethod", kExcC14N);
    addAlgorithm(signedInfo, "SignatureMethod", kRsaSha256);
    ::xmlNode* reference = addChild(signedInfo, "Reference");
    libxml2().xmlNewProp(reference, X("URI"), X(""));
    ::xmlNode* transforms = addChild(reference, "Transforms");
    // A verifier applies the transforms in this order: the signature is taken out first and the
    // rest is then canonicalised.
    addAlgorithm(transforms, "Transform", kEnveloped);
    addAlgorithm(transforms, "Transform", kExcC14N);
    addAlgorithm(reference, "DigestMethod", kSha256);
    addChild(reference, "DigestValue", digest);
    ::xmlNode* signatureValue = addChild(signature, "SignatureValue");
    addChild(addChild(addChild(signature, "KeyInfo"), "X509Data"), "X509Certificate",
             base64Encode(certificateDer(certificate)));

    // SignedInfo is complete from here on, and any later change to it would break the signature.
    // SignatureValue was added empty only to hold its place before KeyInfo.
    auto signedInfoText = canonicalSignedInfo(doc, signature);
    if (!signedInfoText) {
        return std::unexpected(signedInfoText.error());
    }
    // The signer gets the canonical text itself, not its digest.
    auto value = signer.SignRawData(stringToBytes(*signedInfoText));
    if (!value) {
        return failWrap("RSA sign failed: %w", value.error());
    }
    std::string valueText = base64Encode(*value);
    libxml2().xmlNodeAddContentLen(signatureValue, X(valueText.c_str()),
                                   static_cast<int>(valueText.size()));
    auto out = writeXmlDocument(doc, input);
    if (!out) {
        return out;
    }

    // What a verifier reads back must be what was digested and signed.
    auto reread = parseUntrustedXML(*out);
    ::xmlNode* rereadSignature = reread ? lastSignature(reread->get()) : nullptr;
    bool same = false;
    if (rereadSignature != nullptr) {
        auto info = canonicalSignedInfo(reread->get(), rereadSignature);
        auto rest = canonicalWithout(reread->get(), rereadSignature);
        // info is the text that was signed and rest the text that was digested; both must survive
        // writing and parsing, or the signature would not verify.
        same = info && rest && *info == *signedInfoText && *rest == *whole;
    }
    if (!same) {
        return fail("the written document does not match what was signed");
    }
    return out;
}

}  // namespace quilla
