#include "service/vietinvoice_signer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "service/xml_tree.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

namespace {

constexpr std::string_view kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* kDebugDir = "debug_sign";

std::vector<std::string_view> pathSegments(std::string_view path) {
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::vector<std::string_view> parts;
    if (path.empty()) {
        return parts;
    }
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

std::string sha256Base64(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return base64Encode(std::span<const uint8_t>(md, len));
}

std::string localSigningTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Diagnostic copies of one signing: folder 0700, files 0600, never through a
// symbolic link. Every failure is ignored.
class DebugDump {
  public:
    DebugDump() {
        if (!ensurePrivateDir(kDebugDir)) {
            return;
        }
        int fd = ::open(kDebugDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        dir_.reset(fd);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
            ::fchmod(fd, 0700);
        }
    }

    void write(const char* name, std::string_view data) const {
        if (!dir_) {
            return;
        }
        int fd =
            ::openat(dir_.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        UniqueFd file(fd);
        ::fchmod(fd, 0600);
        (void)writeAll(fd, data);
    }

  private:
    UniqueFd dir_;
};

}  // namespace

std::string xmlEscapeText(std::string_view s) {
    return escapeMarkup(s, "&<>");
}

std::string xmlEscapeAttr(std::string_view s) {
    return escapeMarkup(s, "&<>\"");
}

std::string buildX509SubjectName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::vector<std::string> parts;
    std::string cn;
    std::vector<std::string> orgs, states, countries;
    int count = X509_NAME_entry_count(subject);
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        std::string value = asn1StringUtf8(X509_NAME_ENTRY_get_data(entry));
        switch (nid) {
            case NID_userId:
                parts.push_back("OID.0.9.2342.19200300.100.1.1=" + value);
                break;
            case NID_commonName:
                cn = value;
                break;
            case NID_organizationName:
                orgs.push_back("O=" + value);
                break;
            case NID_stateOrProvinceName:
                states.push_back("S=" + value);
                break;
            case NID_countryName:
                countries.push_back("C=" + value);
                break;
            default:
                break;
        }
    }
    if (!cn.empty()) {
        parts.push_back("CN=" + cn);
    }
    for (const auto* list : {&orgs, &states, &countries}) {
        parts.insert(parts.end(), list->begin(), list->end());
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += parts[i];
    }
    return out;
}

Result<std::string> insertSignatureIntoXML(std::string_view document, std::string_view nodePath,
                                           std::string_view signature) {
    auto segments = pathSegments(nodePath);
    if (segments.empty()) {
        return fail(strformat("target node '%.*s' not found for signature insertion",
                              static_cast<int>(nodePath.size()), nodePath.data()));
    }
    std::string target(segments.back());
    std::string shortBlank = "<" + target + " />";
    std::string shortTight = "<" + target + "/>";
    std::string endTag = "</" + target + ">";
    auto replaced = [&](size_t at, size_t len) {
        std::string out;
        out.reserve(document.size() + signature.size() + 2 * target.size() + 5);
        out.append(document.substr(0, at));
        out += "<" + target + ">";
        out.append(signature);
        out += endTag;
        out.append(document.substr(at + len));
        return out;
    };
    auto insertedBefore = [&](size_t at) {
        std::string out;
        out.reserve(document.size() + signature.size());
        out.append(document.substr(0, at));
        out.append(signature);
        out.append(document.substr(at));
        return out;
    };

    if (segments.size() >= 2) {
        std::string parentTag = "<" + std::string(segments[segments.size() - 2]) + ">";
        size_t parent = document.rfind(parentTag);
        if (parent != std::string_view::npos) {
            size_t from = parent + parentTag.size();
            if (size_t at = document.find(shortBlank, from); at != std::string_view::npos) {
                return replaced(at, shortBlank.size());
            }
            if (size_t at = document.find(shortTight, from); at != std::string_view::npos) {
                return replaced(at, shortTight.size());
            }
            if (size_t at = document.find(endTag, from); at != std::string_view::npos) {
                return insertedBefore(at);
            }
        }
    }
    if (size_t at = document.rfind(shortBlank); at != std::string_view::npos) {
        return replaced(at, shortBlank.size());
    }
    if (size_t at = document.rfind(shortTight); at != std::string_view::npos) {
        return replaced(at, shortTight.size());
    }
    if (size_t at = document.rfind(endTag); at != std::string_view::npos) {
        return insertedBefore(at);
    }
    return fail(strformat("target node '%.*s' not found for signature insertion",
                          static_cast<int>(nodePath.size()), nodePath.data()));
}

Result<std::string> SignVietInvoiceXML(std::string_view document, std::string_view invoiceId,
                                       std::string_view nodePath, InvoiceSigner& signer,
                                       X509* certificate) {
    auto segments = pathSegments(nodePath);
    std::string suffix = segments.empty() ? std::string() : std::string(segments.back());
    std::string id(invoiceId);
    std::string signatureId = "SignatureId-" + suffix + "-" + id;
    std::string signingTimeId = "SigningTimeId-" + suffix + "-" + id;
    std::string dataUri = "#_" + id;
    std::string objectUri = "#" + signingTimeId;

    auto tree = parseXMLToDOM(document);
    if (!tree) {
        return failWrap("parse XML failed: %w", tree.error());
    }
    xmlNode data = findNodeByAttr(tree->root(), "Id", "_" + id);
    if (!data) {
        return fail("element with Id='_" + id + "' not found in XML");
    }
    std::string dataCanonical;
    dataCanonical.reserve(document.size() + document.size() / 8);
    c14nSerialize(data, dataCanonical, {});
    std::string d1 = sha256Base64(dataCanonical);

    DebugDump dump;
    dump.write("01_input_raw.xml", document);
    dump.write("02_canonical_dlhdon.xml", dataCanonical);
    std::printf("[C14N] DLHDon canonical size: %zu bytes\n", dataCanonical.size());
    std::printf("[C14N] DLHDon digest: %s\n", d1.c_str());
    std::printf("[DEBUG] Files saved to %s/\n", kDebugDir);

    std::string signingTime = localSigningTime();
    std::string dsig(kDsig);
    std::string objectInner =
        "<SignatureProperties xmlns=\"\"><SignatureProperty "
        "Id=\"SignatureProperty\" Target=\"#" +
        xmlEscapeAttr(signatureId) + "\"><SigningTime>" + xmlEscapeText(signingTime) +
        "</SigningTime></SignatureProperty></SignatureProperties>";
    std::string objectText = "<Object xmlns=\"" + dsig + "\" Id=\"" + xmlEscapeAttr(signingTimeId) +
                             "\">" + objectInner + "</Object>";
    auto objectTree = parseXMLToDOM(objectText);
    if (!objectTree) {
        return failWrap("parse Object XML failed: %w", objectTree.error());
    }
    std::string objectCanonical;
    c14nSerialize(objectTree->root(), objectCanonical, {});
    std::string d2 = sha256Base64(objectCanonical);
    std::printf("[C14N] Object content canonical: %s\n", objectCanonical.c_str());
    std::printf("[C14N] Object content digest: %s\n", d2.c_str());

    // The SignedInfo children; `empty` closes an empty element as the
    // signature text writes it or with an end tag for the canonical form.
    auto signedInfoInner = [&](bool shortEmpty) {
        auto emptyElement = [&](const std::string& name, std::string_view algorithm) {
            std::string open = "<" + name + " Algorithm=\"" + std::string(algorithm) + "\"";
            return shortEmpty ? open + " />" : open + "></" + name + ">";
        };
        return emptyElement("CanonicalizationMethod", kC14N) +
               emptyElement("SignatureMethod", kRsaSha256) + "<Reference URI=\"" +
               xmlEscapeAttr(dataUri) + "\"><Transforms>" + emptyElement("Transform", kEnveloped) +
               "</Transforms>" + emptyElement("DigestMethod", kSha256) + "<DigestValue>" + d1 +
               "</DigestValue></Reference><Reference URI=\"" + xmlEscapeAttr(objectUri) + "\">" +
               emptyElement("DigestMethod", kSha256) + "<DigestValue>" + d2 +
               "</DigestValue></Reference>";
    };
    std::string signedInfoText =
        "<SignedInfo xmlns=\"" + dsig + "\">" + signedInfoInner(false) + "</SignedInfo>";
    auto signedInfoTree = parseXMLToDOM(signedInfoText);
    if (!signedInfoTree) {
        return failWrap("parse SignedInfo XML failed: %w", signedInfoTree.error());
    }
    std::string signedInfoCanonical;
    c14nSerialize(signedInfoTree->root(), signedInfoCanonical, {});
    dump.write("03_canonical_signedinfo.xml", signedInfoCanonical);
    std::printf("[C14N] SignedInfo canonical: %s\n", signedInfoCanonical.c_str());

    auto signature = signer.SignRawData(stringToBytes(signedInfoCanonical));
    if (!signature) {
        return failWrap("RSA sign failed: %w", signature.error());
    }
    std::string signatureValue = base64Encode(*signature);

    std::string signatureText =
        "<Signature Id=\"" + xmlEscapeAttr(signatureId) + "\" xmlns=\"" + dsig + "\"><SignedInfo>" +
        signedInfoInner(true) + "</SignedInfo><SignatureValue>" + signatureValue +
        "</SignatureValue><KeyInfo><X509Data><X509SubjectName>" +
        xmlEscapeText(buildX509SubjectName(certificate)) + "</X509SubjectName><X509Certificate>" +
        base64Encode(certificateDer(certificate)) +
        "</X509Certificate></X509Data></KeyInfo><Object Id=\"" + xmlEscapeAttr(signingTimeId) +
        "\">" + objectInner + "</Object></Signature>";
    dump.write("04_signature_element.xml", signatureText);

    auto signedDocument = insertSignatureIntoXML(document, nodePath, signatureText);
    if (!signedDocument) {
        return signedDocument;
    }
    dump.write("05_final_signed.xml", *signedDocument);
    std::printf("[DEBUG] Final signed XML size: %zu bytes\n", signedDocument->size());
    std::fflush(stdout);
    return signedDocument;
}

}  // namespace quilla
