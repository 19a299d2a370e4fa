#include "service/vietinvoice_signer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <time.h>

#include <sys/uio.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "service/xml/tree.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/huge_pages.hpp"
#include "support/strings.hpp"
#include "support/threads.hpp"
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

    // The file `name`, empty, or none.
    UniqueFd create(const char* name) const {
        if (!dir_) {
            return UniqueFd();
        }
        UniqueFd file(::openat(dir_.get(), name,
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file) {
            ::fchmod(file.get(), 0600);
        }
        return file;
    }

    // The file `name` made of `pieces` one after the other.
    void write(const char* name, std::initializer_list<std::string_view> pieces) const {
        UniqueFd file = create(name);
        for (std::string_view piece : pieces) {
            if (!file || !writeAll(file.get(), piece)) {
                return;
            }
        }
    }

  private:
    UniqueFd dir_;
};

struct DiagnosticsJob {
    SignatureDiagnostics d;
    std::string signedDocument;
};

// The Base64 SHA-256 of what `write` wrote, piece by piece.
class DigestingWriter {
  public:
    explicit DigestingWriter(int fd) : fd_(fd), ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void write(std::string_view piece) {
        EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
        ok_ = ok_ && static_cast<bool>(writeAll(fd_, piece));
    }
    bool ok() const { return ok_; }
    std::string digest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return base64Encode(std::span<const uint8_t>(md, len));
    }

  private:
    int fd_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    bool ok_ = true;
};

// Writes the canonical form of the element with Id `id` of `document` to
// `fd`; whether it is what `digest` was made of.
bool writeCanonical(int fd, std::string_view document, const std::string& id,
                    const std::string& digest) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    auto tree = parseXMLToDOM(document);
    xmlNode data = tree ? findNodeByAttr(tree->root(), "Id", id) : xmlNode();
    if (!data) {
        return false;
    }
    DigestingWriter out(fd);
    c14nSerialize(data, {}, [&](std::string_view piece) { out.write(piece); });
    return out.ok() && out.digest() == digest;
}

// The copies and lines in the order the signature makes its values.
void writeDiagnostics(const DiagnosticsJob& job) {
    const SignatureDiagnostics& d = job.d;
    const std::string& out = job.signedDocument;
    DebugDump dump;
    bool spliced = d.at <= out.size() && d.insertedLength <= out.size() - d.at;
    std::string_view signedView(out);
    auto before = signedView.substr(0, spliced ? d.at : 0);
    auto after = signedView.substr(spliced ? d.at + d.insertedLength : out.size());
    if (spliced) {
        // The input is the signed document with the signature taken out again.
        dump.write("01_input_raw.xml", {before, d.replaced, after});
    }
    // The canonical invoice data made again: from the signed document, where
    // the signature lies outside the data element, else from the input.
    if (UniqueFd file = dump.create("02_canonical_dlhdon.xml");
        file && !writeCanonical(file.get(), out, d.dataId, d.dataDigest) && spliced) {
        std::string input;
        input.reserve(before.size() + d.replaced.size() + after.size());
        input.append(before).append(d.replaced).append(after);
        writeCanonical(file.get(), input, d.dataId, d.dataDigest);
    }
    std::printf("[C14N] DLHDon canonical size: %zu bytes\n", d.dataCanonicalSize);
    std::printf("[C14N] DLHDon digest: %s\n", d.dataDigest.c_str());
    std::printf("[DEBUG] Files saved to %s/\n", kDebugDir);
    std::printf("[C14N] Object content canonical: %s\n", d.objectCanonical.c_str());
    std::printf("[C14N] Object content digest: %s\n", d.objectDigest.c_str());
    dump.write("03_canonical_signedinfo.xml", {d.signedInfoCanonical});
    std::printf("[C14N] SignedInfo canonical: %s\n", d.signedInfoCanonical.c_str());
    using Reached = SignatureDiagnostics::Reached;
    if (d.reached != Reached::SignedInfo) {
        dump.write("04_signature_element.xml", {d.signatureText});
    }
    if (d.reached == Reached::Signed) {
        dump.write("05_final_signed.xml", {out});
        std::printf("[DEBUG] Final signed XML size: %zu bytes\n", out.size());
    }
    std::fflush(stdout);
}

// One thread writes the copies of every signature, in the order handed over.
// It is made on first use and lives as long as the process.
class DiagnosticsWriter {
  public:
    static DiagnosticsWriter& instance() {
        static auto* writer =
            new DiagnosticsWriter();  // never destroyed: its thread may outlive main
        return *writer;
    }

    void post(DiagnosticsJob job) {
        std::unique_lock lock(mu_);
        // Copies are best effort: a backlog gives way to the latest signatures.
        while (queue_.size() >= kMaxQueued) {
            queue_.pop_front();
        }
        queue_.push_back(std::move(job));
        if (!started_) {
            started_ = static_cast<bool>(startDetachedThread([this] { run(); }));
            if (!started_) {
                DiagnosticsJob now = std::move(queue_.back());
                queue_.pop_back();
                lock.unlock();
                writeDiagnostics(now);
                return;
            }
        }
        wake_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

  private:
    static constexpr size_t kMaxQueued = 4;

    void run() {
        for (;;) {
            DiagnosticsJob job;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
            }
            writeDiagnostics(job);
            job = {};
            {
                std::lock_guard lock(mu_);
                busy_ = false;
            }
            idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<DiagnosticsJob> queue_;
    bool started_ = false;
    bool busy_ = false;
};

// The signed document and where the signature went into the input.
struct Splice {
    std::string out;
    size_t at = 0;
    std::string_view replaced;
    size_t insertedLength = 0;
};

Result<Splice> spliceSignature(std::string_view document, std::string_view nodePath,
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
        Splice s;
        std::string open = "<" + target + ">";
        s.out.reserve(document.size() + signature.size() + 2 * target.size() + 5);
        preferHugePages(s.out.data(), s.out.capacity());
        s.out.append(document.substr(0, at));
        s.out += open;
        s.out.append(signature);
        s.out += endTag;
        s.out.append(document.substr(at + len));
        s.at = at;
        s.replaced = document.substr(at, len);
        s.insertedLength = open.size() + signature.size() + endTag.size();
        return s;
    };
    auto insertedBefore = [&](size_t at) {
        Splice s;
        s.out.reserve(document.size() + signature.size());
        preferHugePages(s.out.data(), s.out.capacity());
        s.out.append(document.substr(0, at));
        s.out.append(signature);
        s.out.append(document.substr(at));
        s.at = at;
        s.insertedLength = signature.size();
        return s;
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

}  // namespace

std::string canonicalDigest(xmlNode node, size_t* size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    size_t total = 0;
    c14nSerialize(node, {}, [&](std::string_view piece) {
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
        total += piece.size();
    });
    if (size != nullptr) {
        *size = total;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return base64Encode(std::span<const uint8_t>(md, len));
}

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
    auto splice = spliceSignature(document, nodePath, signature);
    if (!splice) {
        return std::unexpected(splice.error());
    }
    return std::move(splice->out);
}

Result<std::string> SignVietInvoiceXML(std::string_view document, std::string_view invoiceId,
                                       std::string_view nodePath, InvoiceSigner& signer,
                                       X509* certificate, SignatureDiagnostics* diagnostics) {
    auto segments = pathSegments(nodePath);
    std::string suffix = segments.empty() ? std::string() : std::string(segments.back());
    std::string id(invoiceId);
    std::string signatureId = "SignatureId-" + suffix + "-" + id;
    std::string signingTimeId = "SigningTimeId-" + suffix + "-" + id;
    std::string dataUri = "#_" + id;
    std::string objectUri = "#" + signingTimeId;

    std::string d1;
    size_t dataSize = 0;
    {
        auto tree = parseXMLToDOM(document);
        if (!tree) {
            return failWrap("parse XML failed: %w", tree.error());
        }
        xmlNode data = findNodeByAttr(tree->root(), "Id", "_" + id);
        if (!data) {
            return fail("element with Id='_" + id + "' not found in XML");
        }
        d1 = canonicalDigest(data, &dataSize);
    }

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

    // A signature that fails from here leaves the copies made so far (a
    // failure is rare: the input is copied for them).
    auto keepCopiesSoFar = [&](SignatureDiagnostics::Reached reached, std::string signatureText) {
        if (diagnostics == nullptr) {
            return;
        }
        SignatureDiagnostics d;
        d.dataId = "_" + id;
        d.dataCanonicalSize = dataSize;
        d.dataDigest = d1;
        d.objectCanonical = objectCanonical;
        d.objectDigest = d2;
        d.signedInfoCanonical = signedInfoCanonical;
        d.signatureText = std::move(signatureText);
        d.reached = reached;
        writeSignatureDiagnosticsLater(std::move(d), std::string(document));
    };

    auto signature = signer.SignRawData(stringToBytes(signedInfoCanonical));
    if (!signature) {
        keepCopiesSoFar(SignatureDiagnostics::Reached::SignedInfo, {});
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

    auto splice = spliceSignature(document, nodePath, signatureText);
    if (!splice) {
        keepCopiesSoFar(SignatureDiagnostics::Reached::SignatureText, std::move(signatureText));
        return std::unexpected(splice.error());
    }
    if (diagnostics != nullptr) {
        diagnostics->dataId = "_" + id;
        diagnostics->dataCanonicalSize = dataSize;
        diagnostics->dataDigest = std::move(d1);
        diagnostics->objectCanonical = std::move(objectCanonical);
        diagnostics->objectDigest = std::move(d2);
        diagnostics->signedInfoCanonical = std::move(signedInfoCanonical);
        diagnostics->signatureText = std::move(signatureText);
        diagnostics->at = splice->at;
        diagnostics->replaced = std::string(splice->replaced);
        diagnostics->insertedLength = splice->insertedLength;
    }
    return std::move(splice->out);
}

void writeSignatureDiagnosticsLater(SignatureDiagnostics diagnostics, std::string signedDocument) {
    DiagnosticsWriter::instance().post({std::move(diagnostics), std::move(signedDocument)});
}

void waitForSignatureDiagnostics() {
    DiagnosticsWriter::instance().wait();
}

}  // namespace quilla
