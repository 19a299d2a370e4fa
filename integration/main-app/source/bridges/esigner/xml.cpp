/*
 * Signs one element of a tax declaration with an enveloped RSA XML signature. parseESignerXML vets
 * the text, parses it and finds the element by its path; signESignerXML digests that element,
 * builds the Signature tree under the root, digests the time stamp, and has the signer sign the
 * digest of SignedInfo. The order is fixed, because each digest must be in the tree before the
 * part containing it is hashed. The es helpers share the parsed document and build nodes that it
 * owns.
 */
#include "bridges/esigner/xml.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "service/xml/libxml2.hpp"
#include "support/codec.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

namespace {

constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kExcWithComments = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
constexpr const char* kExcNs = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kFilter2 = "http://www.w3.org/2002/06/xmldsig-filter2";

constexpr const char* kBadInput = "XML hoặc đường dẫn ký không hợp lệ";
constexpr const char* kBadXml = "XML không hợp lệ";
constexpr const char* kNoRoot = "XML không có phần tử gốc";
constexpr const char* kNoPath = "Không tìm thấy GDT_SIGN_PATH";
constexpr const char* kPathNotUnique = "Đường dẫn ký không duy nhất";
constexpr const char* kTooLarge = "XML vượt giới hạn";
constexpr const char* kNamespace = "Luồng NTDT này chưa hỗ trợ namespace XML";
constexpr const char* kAlreadySigned =
    "XML đã có chữ ký hoặc Id trùng; chưa ký chồng trong luồng này";
constexpr const char* kNamespaceAttr = "Chưa hỗ trợ thuộc tính namespace trong XML NTDT";
constexpr const char* kNameRepeated = "Tên phần tử ký xuất hiện nhiều lần; từ chối ký nhầm dữ liệu";
constexpr const char* kUnsupportedCert = "eSigner XML hỗ trợ chứng thư RSA SHA-256 hoặc SHA-1";
constexpr const char* kNotRsa = "Chứng thư không phải RSA";
constexpr const char* kMismatch = "Chữ ký USB không khớp chứng thư";

// The root has depth 0, so 101 nested levels pass and the next one is refused.
constexpr size_t kMaxDepth = 100;
constexpr size_t kMaxElements = 30000;
constexpr size_t kMaxAttributes = 500;  // in one tag

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}
const char* C(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

// Strings handed out by xmlNodeGetContent belong to libxml2's allocator and have to go back
// through its xmlFree.
struct XmlFree {
    void operator()(xmlChar* p) const { (*libxml2().xmlFree)(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isNameRest(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// "^(/[A-Za-z_][A-Za-z0-9_.-]*)+$"
bool validSignPath(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    // Each round takes one slash and one name. "/A/B1" passes; "/A/" fails because no name follows
    // the last slash, "//A" because a slash is not a name start, and "A" for lack of a leading
    // slash.
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] != '/' || i + 1 >= path.size() || !isNameStart(path[i + 1])) {
            return false;
        }
        i += 2;
        while (i < path.size() && isNameRest(path[i])) {
            ++i;
        }
    }
    return true;
}

// libxml2 turns a literal tab or line feed inside an attribute value into a
// blank; written as character references they are kept, as in the form the
// portal signs. Only whitespace inside quoted values within tags is touched.
// Also counts the attributes of the largest tag: libxml2 checks duplicate
// attributes pairwise, so a tag with a huge number of them would take minutes.
struct PreparedXml {
    std::string text;
    size_t mostAttributes = 0;
};

// A single pass with i as the read position. Text, comments, CDATA sections and processing
// instructions are copied unchanged, so a quote inside them is not mistaken for the start of an
// attribute value. For a tag with b="x", a tab and y between the quotes, the output holds x&#9;y
// and the count is 1.
PreparedXml keepAttributeWhitespace(std::string_view in) {
    PreparedXml prepared;
    std::string& out = prepared.text;
    out.reserve(in.size() + in.size() / 16);
    size_t i = 0;
    // When the closing mark is missing, the rest of the input is copied as it is, and the parser
    // is left to judge it.
    auto copyThrough = [&](std::string_view end, size_t from) {
        size_t at = in.find(end, from);
        size_t stop = at == std::string_view::npos ? in.size() : at + end.size();
        out.append(in.substr(i, stop - i));
        i = stop;
    };
    while (i < in.size()) {
        if (in[i] != '<') {
            size_t next = in.find('<', i);
            size_t stop = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(i, stop - i));
            i = stop;
            continue;
        }
        std::string_view rest = in.substr(i);
        if (rest.starts_with("<!--")) {
            // The search starts after the four opening characters, so the dashes of "<!-->" are
            // not also read as the comment's end.
            copyThrough("-->", i + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            copyThrough("]]>", i + 9);
        } else if (rest.starts_with("<?")) {
            copyThrough("?>", i + 2);
        } else if (rest.starts_with("<!")) {
            out += "<!";
            i += 2;
        } else {
            char quote = 0;
            // Counts opening quotes instead of parsing names; in a well-formed tag that equals the
            // number of attributes.
            size_t values = 0;
            out += in[i++];
            while (i < in.size()) {
                char c = in[i++];
                if (quote == 0) {
                    out += c;
                    if (c == '"' || c == '\'') {
                        quote = c;
                        ++values;
                    } else if (c == '>' || c == '<') {
                        break;
                    }
                    continue;
                }
                if (c == quote) {
                    quote = 0;
                    out += c;
                } else if (c == '\t') {
                    out += "&#9;";
                } else if (c == '\n') {
                    out += "&#10;";
                } else if (c == '\r') {
                    // A carriage return, alone or followed by a line feed, becomes a single line
                    // feed, as XML's own line-end rule demands; the following line feed is skipped
                    // so that it is not written twice.
                    out += "&#10;";
                    if (i < in.size() && in[i] == '\n') {
                        ++i;
                    }
                } else {
                    out += c;
                }
            }
            prepared.mostAttributes = std::max(prepared.mostAttributes, values);
        }
    }
    return prepared;
}

std::string qualifiedName(const ::xmlNode* n) {
    std::string name = C(n->name);
    if (n->ns != nullptr && n->ns->prefix != nullptr) {
        return std::string(C(n->ns->prefix)) + ":" + name;
    }
    return name;
}

// The name is searched for a colon as well, because libxml2 leaves an undeclared prefix inside the
// name and sets no namespace.
bool hasPrefix(const ::xmlNode* n) {
    return (n->ns != nullptr && n->ns->prefix != nullptr) || std::strchr(C(n->name), ':');
}

bool inDefaultNamespace(const ::xmlNode* n) {
    return n->ns != nullptr && n->ns->prefix == nullptr && n->ns->href != nullptr &&
           n->ns->href[0] != 0;
}

// "TimeSignature" is the Id that signESignerXML gives its own time-stamp property and refers to as
// "#TimeSignature"; a second element with this Id would make that reference ambiguous.
bool hasTimeSignatureId(const ::xmlNode* n) {
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        if (a->ns == nullptr && std::strcmp(C(a->name), "Id") == 0) {
            std::unique_ptr<xmlChar, XmlFree> v(
                libxml2().xmlNodeGetContent(reinterpret_cast<const ::xmlNode*>(a)));
            if (v && std::strcmp(C(v.get()), "TimeSignature") == 0) {
                return true;
            }
        }
    }
    return false;
}

// Also true for attributes such as xml:lang or xml:space, since libxml2 attaches the xml namespace
// to them.
bool hasNamespaceAttribute(const ::xmlNode* n) {
    if (n->nsDef != nullptr) {
        return true;
    }
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr || std::strchr(C(a->name), ':') ||
            std::strcmp(C(a->name), "xmlns") == 0) {
            return true;
        }
    }
    return false;
}

// Looks at direct children only and returns all matches, so that the caller can tell a missing
// step from an ambiguous one.
std::vector<::xmlNode*> childElements(::xmlNode* n, const std::string& name) {
    std::vector<::xmlNode*> found;
    for (::xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && qualifiedName(c) == name) {
            found.push_back(c);
        }
    }
    return found;
}

// Visits all elements with an explicit stack, so deep nesting does not use up the call stack. The
// signed name must occur exactly once in the document because the signature selects its data with
// "//name": for the path /A/B, a further B at /A/C/B passes the path search but makes nameCount 2
// and is refused.
Status walkChecks(::xmlNode* root, const std::string& signedName) {
    size_t count = 0, nameCount = 0;
    std::vector<std::pair<::xmlNode*, size_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [n, depth] = todo.back();
        todo.pop_back();
        ++count;
        if (depth > kMaxDepth || count > kMaxElements) {
            return fail(kTooLarge);
        }
        if (hasPrefix(n) || inDefaultNamespace(n)) {
            return fail(kNamespace);
        }
        if (std::strcmp(C(n->name), "Signature") == 0 || hasTimeSignatureId(n)) {
            return fail(kAlreadySigned);
        }
        if (qualifiedName(n) == signedName) {
            ++nameCount;
        }
        if (hasNamespaceAttribute(n)) {
            return fail(kNamespaceAttr);
        }
        std::vector<::xmlNode*> kids;
        for (::xmlNode* c = n->children; c != nullptr; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) {
                kids.push_back(c);
            }
        }
        // Pushed in reverse so that elements are popped in document order; when several rules are
        // broken, the first offending element decides the message.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            todo.push_back({*it, depth + 1});
        }
    }
    if (nameCount != 1) {
        return fail(kNameRepeated);
    }
    return {};
}

// Local time of this machine as day, month, four-digit year, hour, minute and second without
// separators: 14 characters, with no time zone.
std::string signingTimeText(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d%m%Y%H%M%S", &tm);
    return buf;
}

// Gives the unsigned big-endian bytes without leading zeros, the form XML signatures use for RSA
// numbers. An exponent of 65537 becomes the bytes 01 00 01 and so "AQAB".
std::string bignumBase64(EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
        return "";
    }
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), bytes.data());
    return base64Encode(bytes);
}

}  // namespace

// Works in three stages: checks on the raw text, parsing, then the path search and the walk over
// the whole tree. The path is absolute and its first step must be the root element itself.
Result<ESignerDocument> parseESignerXML(std::string_view document, std::string_view path) {
    // The searches run over the plain text before any parsing, so a document type or entity
    // declaration is refused even where it stands inside a comment. "<!DOCTYPE" is matched in any
    // letter case, "<!ENTITY" only in capitals.
    if (document.empty() || document.size() > kESignerXmlMaxBytes || !validSignPath(path) ||
        containsFold(document, "<!DOCTYPE") ||
        document.find("<!ENTITY") != std::string_view::npos) {
        return fail(kBadInput);
    }
    if (auto ready = initXmlParser(); !ready) {
        return std::unexpected(ready.error());
    }
    PreparedXml prepared = keepAttributeWhitespace(document);
    // Has to come before xmlReadMemory, since the cost this limit avoids arises during parsing.
    if (prepared.mostAttributes > kMaxAttributes) {
        return fail(kTooLarge);
    }
    ESignerDocument result;
    // libxml2 refuses nesting deeper than 256 unless told the document may be
    // huge; the walk below bounds the depth with its own limit and message.
    // Everything else that option lifts is bounded by the document's size,
    // and libxml2 builds and frees deep trees without recursing.
    result.doc.reset(libxml2().xmlReadMemory(
        prepared.text.data(), static_cast<int>(prepared.text.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
    if (!result.doc) {
        return fail(kBadXml);
    }
    // A document without a recorded encoding passes; one that is recorded must be UTF-8, in any
    // letter case.
    if (result.doc->encoding != nullptr && toLowerAscii(C(result.doc->encoding)) != "utf-8") {
        return fail(kBadXml);
    }
    ::xmlNode* root = libxml2().xmlDocGetRootElement(result.doc.get());
    if (root == nullptr) {
        return fail(kNoRoot);
    }

    // "/A/B/C" gives A, B and C. validSignPath has already ensured the leading slash and non-empty
    // names, so steps has at least one entry.
    std::vector<std::string> steps;
    std::string_view rest = path.substr(1);
    while (true) {
        size_t slash = rest.find('/');
        steps.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (qualifiedName(root) != steps[0]) {
        return fail(kNoPath);
    }
    ::xmlNode* current = root;
    // Starts at 1 because the root has just been matched against step 0; with the path "/A" the
    // loop does not run and the root is the signed element.
    for (size_t i = 1; i < steps.size(); ++i) {
        auto found = childElements(current, steps[i]);
        if (found.size() > 1) {
            return fail(kPathNotUnique);
        }
        if (found.empty()) {
            return fail(kNoPath);
        }
        current = found[0];
    }
    if (auto s = walkChecks(root, qualifiedName(current)); !s) {
        return std::unexpected(s.error());
    }
    // A borrowed pointer into result.doc, valid only as long as that document exists.
    result.signedElement = current;
    return result;
}

// The hash follows the algorithm with which the certificate itself was signed: a certificate
// signed with SHA-1 and RSA leads to SHA-1 digests throughout, one with SHA-256 to SHA-256. Other
// algorithms are refused, RSA with SHA-384 among them.
Result<ESignerHash> esHash(X509* certificate) {
    switch (X509_get_signature_nid(certificate)) {
        case NID_sha1WithRSAEncryption:
            return ESignerHash{ESignerHashKind::Sha1, "http://www.w3.org/2000/09/xmldsig#sha1",
                               "http://www.w3.org/2000/09/xmldsig#rsa-sha1"};
        case NID_sha256WithRSAEncryption:
            return ESignerHash{ESignerHashKind::Sha256, "http://www.w3.org/2001/04/xmlenc#sha256",
                               "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"};
        default:
            return fail(kUnsupportedCert);
    }
}

Bytes esDigest(ESignerHashKind hash, std::string_view data) {
    const EVP_MD* md = hash == ESignerHashKind::Sha1 ? EVP_sha1() : EVP_sha256();
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Canonicalises a deep copy that is the root of a temporary document, which leaves the real tree
// untouched. The exclusive form has to agree with the algorithm named in SignedInfo, otherwise a
// verifier would compute another digest.
Result<std::string> esCanonical(const ::xmlNode* element) {
    XmlDocPtr tmp(libxml2().xmlNewDoc(X("1.0")));
    // Copying declares the element's namespace on the copy when it was
    // declared on an ancestor.
    ::xmlNode* copy = libxml2().xmlDocCopyNode(const_cast<::xmlNode*>(element), tmp.get(), 1);
    if (!tmp || copy == nullptr) {
        return fail("canonicalisation failed");
    }
    // From here on tmp owns the copy and frees it along with itself.
    libxml2().xmlDocSetRootElement(tmp.get(), copy);
    return canonicalForm(tmp.get(), nullptr, nullptr, XML_C14N_EXCLUSIVE_1_0, true, true);
}

::xmlNode* esChild(::xmlNode* parent, const char* name, const std::string& text) {
    ::xmlNode* n = libxml2().xmlNewDocNode(parent->doc, parent->ns, X(name), nullptr);
    // The new node takes over its parent's namespace, so children of Signature belong to the
    // signature namespace without declaring it again.
    libxml2().xmlAddChild(parent, n);
    // The text is added separately because xmlNewDocNode would read an ampersand in its content
    // argument as the start of an entity reference; a subject name may well contain one.
    if (!text.empty()) {
        libxml2().xmlNodeAddContentLen(n, X(text.c_str()), static_cast<int>(text.size()));
    }
    return n;
}

::xmlNode* esAlgorithm(::xmlNode* parent, const char* name, const std::string& algorithm) {
    ::xmlNode* n = esChild(parent, name);
    libxml2().xmlNewProp(n, X("Algorithm"), X(algorithm.c_str()));
    return n;
}

::xmlNode* esInclusive(::xmlNode* parent) {
    ::xmlNode* n = libxml2().xmlNewDocNode(parent->doc, nullptr, X("InclusiveNamespaces"), nullptr);
    libxml2().xmlAddChild(parent, n);
    // Created without a namespace and then given its own declaration, because this element belongs
    // to the exclusive canonicalisation namespace, not to that of its parent.
    libxml2().xmlSetNs(n, libxml2().xmlNewNs(n, X(kExcNs), nullptr));
    libxml2().xmlNewProp(n, X("PrefixList"), X("#default"));
    return n;
}

// Parsing, certificate checks and the element's digest come first, so a refused input never
// reaches the signer. Any failure returns no document, and the half-built tree is freed with
// parsed.
Result<std::string> signESignerXML(std::string_view document, std::string_view path,
                                   X509* certificate, InvoiceSigner& signer,
                                   std::chrono::system_clock::time_point signingTime) {
    auto parsed = parseESignerXML(document, path);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto hash = esHash(certificate);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    // esHash tells only how the issuer signed the certificate; an RSA issuer can certify an
    // elliptic-curve key, so the holder's key is checked separately.
    if (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) {
        return fail(kNotRsa);
    }
    xmlDoc* doc = parsed->doc.get();
    ::xmlNode* root = libxml2().xmlDocGetRootElement(doc);
    ::xmlNode* target = parsed->signedElement;

    // Taken before the Signature element is added to the tree, so the digest covers only the data
    // as parsed.
    auto c1 = esCanonical(target);
    if (!c1) {
        return std::unexpected(c1.error());
    }
    std::string d1 = base64Encode(esDigest(hash->hash, *c1));

    ::xmlNode* sig = libxml2().xmlNewDocNode(doc, nullptr, X("Signature"), nullptr);
    libxml2().xmlAddChild(root, sig);
    // A declaration without a prefix makes this the default namespace for the subtree; esChild
    // passes it on to the nodes below.
    libxml2().xmlSetNs(sig, libxml2().xmlNewNs(sig, X(kDsig), nullptr));
    libxml2().xmlNewProp(sig, X("Id"), X("signatureProperties"));

    ::xmlNode* signedInfo = esChild(sig, "SignedInfo");
    esInclusive(esAlgorithm(signedInfo, "CanonicalizationMethod", kExcWithComments));
    esAlgorithm(signedInfo, "SignatureMethod", hash->signatureMethod);
    ::xmlNode* ref1 = esChild(signedInfo, "Reference");
    // An empty URI refers to the whole document; the filter transform below narrows it to the
    // signed element.
    libxml2().xmlNewProp(ref1, X("URI"), X(""));
    ::xmlNode* transforms = esChild(ref1, "Transforms");
    ::xmlNode* filter = esAlgorithm(transforms, "Transform", kFilter2);
    ::xmlNode* xpath = libxml2().xmlNewDocNode(doc, nullptr, X("XPath"), nullptr);
    libxml2().xmlAddChild(filter, xpath);
    libxml2().xmlSetNs(xpath, libxml2().xmlNewNs(xpath, X(kFilter2), nullptr));
    libxml2().xmlNewProp(xpath, X("Filter"), X("intersect"));
    // For /A/B this is "//B", which names the element but not its place; it is unambiguous only
    // because walkChecks found the name exactly once.
    std::string xpathText = "//" + qualifiedName(target);
    libxml2().xmlNodeAddContent(xpath, X(xpathText.c_str()));
    esInclusive(esAlgorithm(transforms, "Transform", kExcWithComments));
    esAlgorithm(ref1, "DigestMethod", hash->digestMethod);
    esChild(ref1, "DigestValue", d1);
    ::xmlNode* ref2 = esChild(signedInfo, "Reference");
    libxml2().xmlNewProp(ref2, X("URI"), X("#TimeSignature"));
    esAlgorithm(ref2, "DigestMethod", hash->digestMethod);
    ::xmlNode* digest2 = esChild(ref2, "DigestValue");
    ::xmlNode* signatureValue = esChild(sig, "SignatureValue");

    ::xmlNode* keyInfo = esChild(sig, "KeyInfo");
    ::xmlNode* rsaKey = esChild(esChild(keyInfo, "KeyValue"), "RSAKeyValue");
    esChild(rsaKey, "Modulus", bignumBase64(publicKey, OSSL_PKEY_PARAM_RSA_N));
    esChild(rsaKey, "Exponent", bignumBase64(publicKey, OSSL_PKEY_PARAM_RSA_E));
    ::xmlNode* x509Data = esChild(keyInfo, "X509Data");
    esChild(x509Data, "X509SubjectName", nameRfc2253(X509_get_subject_name(certificate)));
    esChild(x509Data, "X509Certificate", base64Encode(certificateDer(certificate)));

    ::xmlNode* property =
        esChild(esChild(esChild(sig, "Object"), "SignatureProperties"), "SignatureProperty");
    libxml2().xmlNewProp(property, X("Id"), X("TimeSignature"));
    libxml2().xmlNewProp(property, X("Target"), X("signatureProperties"));
    ::xmlNode* stamp = libxml2().xmlNewDocNode(doc, nullptr, X("DateTimeStamp"), nullptr);
    libxml2().xmlAddChild(property, stamp);
    // Writes xmlns="" on the stamp, which takes it out of the signature namespace that it would
    // otherwise inherit as the default.
    libxml2().xmlNewNs(stamp, X(""), nullptr);
    std::string stampText = signingTimeText(signingTime);
    libxml2().xmlNodeAddContent(stamp, X(stampText.c_str()));

    // Hashed in place, unlike the signed element, because inclusive canonicalisation takes in the
    // namespaces declared on ancestors. The property must be attached and hold its stamp by now.
    // This reference lists no transforms, so a verifier applies plain Canonical XML 1.0 without
    // comments, the same form as here.
    auto c2 = canonicalForm(doc, insideSubtree, property, XML_C14N_1_0, false, false);
    if (!c2) {
        return std::unexpected(c2.error());
    }
    std::string d2 = base64Encode(esDigest(hash->hash, *c2));
    libxml2().xmlNodeAddContent(digest2, X(d2.c_str()));

    // SignedInfo must be complete here: both DigestValue elements are filled, and a later change
    // to it would invalidate the signature.
    auto c3 = esCanonical(signedInfo);
    if (!c3) {
        return std::unexpected(c3.error());
    }
    Bytes digest = esDigest(hash->hash, *c3);
    auto signature = signer.Sign(digest);
    if (!signature) {
        return std::unexpected(signature.error());
    }

    // Verifies the result with the certificate's public key before it is used, which catches a
    // token key that does not belong to this certificate. EVP_PKEY_verify returns 1 only for a
    // match and 0 or a negative number otherwise, hence the comparison with 1.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    const EVP_MD* md = hash->hash == ESignerHashKind::Sha1 ? EVP_sha1() : EVP_sha256();
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), digest.data(),
                        digest.size()) != 1) {
        return fail(kMismatch);
    }
    std::string value = base64Encode(*signature);
    // SignatureValue lies outside SignedInfo and the time-stamp property, so filling it in last
    // changes nothing that was hashed.
    libxml2().xmlNodeAddContent(signatureValue, X(value.c_str()));
    return writeXmlDocument(doc, document);
}

}  // namespace quilla
