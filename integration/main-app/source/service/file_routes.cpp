#include "service/file_routes.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "service/pdf_helper_client.hpp"
#include "service/xml/file_signature.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/json_stream.hpp"
#include "support/openssl_handles.hpp"
#include "support/timefmt.hpp"
#include "support/x509_fields.hpp"
#include "token/remote_token.hpp"
#include "token/signers.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

namespace {

constexpr const char* kJsonError = "Lỗi định dạng JSON: ";
constexpr const char* kMissingFields = "Vui lòng cung cấp tệp và mã PIN Token";
constexpr const char* kBase64Error = "Lỗi giải mã tệp base64: ";
constexpr const char* kAmbiguous = "Chứng thư có trên nhiều token; chỉ kết nối token cần ký";
constexpr const char* kNoMatch = "Vui lòng chọn lại chứng thư số";
constexpr const char* kBadCertificate = "Chứng thư không hợp lệ";
constexpr const char* kXmlError = "Không ký được cấu trúc XML này: ";
constexpr const char* kPdfError = "Lỗi ký PDF: ";
constexpr const char* kOtherError = "Lỗi ký số tệp từ Token (Kiểm tra mã PIN): ";

struct SignFileRequest {
    std::string FileName;
    std::string FileData;
    Secret PIN;
    std::string CertificateSHA256;
    PDFOptions Options;
};

SignFileResponse failed(std::string text) {
    SignFileResponse r;
    r.Error = std::move(text);
    return r;
}

Status parseRequest(std::string_view body, SignFileRequest& out) {
    // The file's Base64 is moved out of the text, not parsed byte by byte.
    auto parsed = parseJsonMovingStrings(std::string(body));
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    Json& j = *parsed;
    if (!j.is_object()) {
        return fail("json: the request is not a JSON object");
    }
    Status s;
    if (!(s = moveStringField(j, "fileName", out.FileName)) ||
        !(s = moveStringField(j, "fileData", out.FileData)) ||
        !(s = moveStringField(j, "pin", out.PIN)) ||
        !(s = moveStringField(j, "certificateSHA256", out.CertificateSHA256))) {
        return s;
    }
    auto options = pdfOptionsFromJson(j.contains("pdfOptions") ? j["pdfOptions"] : Json());
    if (!options) {
        return std::unexpected(options.error());
    }
    out.Options = std::move(*options);
    return {};
}

// The file's Base64 without the line feeds and carriage returns it may carry
// (moved, not copied, when it has none).
std::string withoutLineBreaks(std::string text) {
    // Two plain searches: find_first_of would test every byte against the set.
    if (text.find('\n') == std::string::npos && text.find('\r') == std::string::npos) {
        return text;
    }
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) {
            out += ", ";
        }
        out += v;
    }
    return out;
}

// E-mail addresses of the subject alternative name, else the subject's first
// emailAddress attribute.
std::string certificateEmail(X509* cert) {
    std::vector<std::string> emails;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
            if (n->type == GEN_EMAIL) {
                emails.push_back(asn1StringUtf8(n->d.rfc822Name));
            }
        }
        GENERAL_NAMES_free(names);
    }
    if (!emails.empty()) {
        return joined(emails);
    }
    auto attr = nameValues(X509_get_subject_name(cert), NID_pkcs9_emailAddress);
    return attr.empty() ? std::string() : attr.front();
}

X509Ptr parseDer(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) {
        cert.reset();
    }
    return cert;
}

std::string signatureTrailer(X509* cert, const std::string& serial, const Bytes& signature) {
    return "\n% === QUILLA SIGN DIGITAL SIGNATURE ===\n% Signer: " + subjectCommonName(cert) +
           "\n% Serial: " + serial + "\n% Signature: " + base64Encode(signature) + "\n";
}

}  // namespace

std::string writeSignFileResponse(const SignFileResponse& r) {
    Json head = Json::object();
    head["success"] = r.Success;
    head["fileName"] = r.FileName;
    Json tail = Json::object();
    tail["message"] = r.Message;
    if (!r.Error.empty()) {
        tail["error"] = r.Error;
    }
    std::string headText = writeJsonCompact(head);
    std::string tailText = writeJsonCompact(tail);
    std::string out;
    out.reserve(headText.size() + r.SignedData.size() + tailText.size() + 20);
    out.append(headText, 0, headText.size() - 1);  // without its "}"
    if (!r.SignedData.empty()) {
        // Base64 needs no escapes inside a JSON string.
        out += ",\"signedData\":\"";
        out += r.SignedData;
        out += '"';
    }
    out += ',';
    out.append(tailText, 1);  // without its "{"
    out += '\n';
    return out;
}

std::string signedPdfName(std::string_view name) {
    return std::string(name.substr(0, name.size() >= 4 ? name.size() - 4 : 0)) + "_signed.pdf";
}

std::string signedXmlName(std::string_view name) {
    if (name.ends_with(".xml")) {
        name.remove_suffix(4);
    }
    return std::string(name) + "_signed.xml";
}

std::string signedOtherName(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::string(name) + "_signed";
    }
    return std::string(name.substr(0, dot)) + "_signed" + std::string(name.substr(dot));
}

SignFileResponse signUploadedFile(TokenService& svc, std::string_view body) {
    SignFileRequest req;
    if (auto s = parseRequest(body, req); !s) {
        return failed(kJsonError + s.error().text());
    }
    if (req.FileName.empty() || req.FileData.empty() || req.PIN.empty()) {
        return failed(kMissingFields);
    }
    // Standard Base64 with padding. A PDF goes to the PDF helper in Base64 as
    // it came and comes back in Base64, so it is only checked here; every
    // other kind is decoded.
    std::string lower = toLowerAscii(req.FileName);
    bool isPdf = lower.ends_with(".pdf");
    std::string encoded = withoutLineBreaks(std::move(req.FileData));
    std::optional<Bytes> data;
    size_t size = 0;
    if (isPdf) {
        auto length = base64DecodedLength(encoded);
        if (!length) {
            return failed(kBase64Error + length.error().text());
        }
        size = *length;
    } else {
        auto decoded = base64Decode(encoded);
        if (!decoded) {
            return failed(kBase64Error + decoded.error().text());
        }
        data = std::move(*decoded);
        std::string().swap(encoded);
        size = data->size();
    }
    if (size > kMaxUploadSize) {
        return failed(kSignFileTooLargeText);
    }

    auto identities = listVNPTIdentities(svc);
    if (!identities) {
        return failed(identities.error().text());
    }
    const vnptIdentity* chosen = nullptr;
    for (const auto& id : *identities) {
        bool match = req.CertificateSHA256.empty()
                         ? identities->size() == 1
                         : (req.CertificateSHA256 == fileIdentityID(id) ||
                            req.CertificateSHA256 == sha256Hex(bytesToString(id.cert.Raw)));
        if (!match) {
            continue;
        }
        if (chosen != nullptr) {
            return failed(kAmbiguous);
        }
        chosen = &id;
    }
    if (chosen == nullptr) {
        return failed(kNoMatch);
    }
    X509Ptr cert = parseDer(chosen->cert.Raw);
    if (!cert) {
        return failed(kBadCertificate);
    }
    std::unique_ptr<InvoiceSigner> signer = signerForIdentity(*chosen, req.PIN, cert.get());
    if (!signer) {
        return failed(kNoMatch);
    }

    SignFileResponse ok;
    ok.Success = true;
    if (lower.ends_with(".xml")) {
        std::string_view document(reinterpret_cast<const char*>(data->data()), data->size());
        auto prepared = prepareXmlFile(document);
        if (!prepared) {
            return failed(kXmlError + prepared.error().text());
        }
        SignatureDiagnostics diagnostics;
        auto signedXml = signXmlFile(document, *prepared, *signer, cert.get(), &diagnostics);
        if (!signedXml) {
            return failed(kXmlError + signedXml.error().text());
        }
        ok.FileName = signedXmlName(req.FileName);
        ok.SignedData = base64Encode(*signedXml);
        if (prepared->kind == XmlFileKind::EInvoice) {
            // Written while the reply goes out.
            writeSignatureDiagnosticsLater(std::move(diagnostics), std::move(*signedXml));
        }
    } else if (isPdf) {
        auto signedPdf = signPDFBase64(encoded, cert.get(), *signer, req.Options);
        if (!signedPdf) {
            return failed(kPdfError + signedPdf.error().text());
        }
        ok.FileName = signedPdfName(req.FileName);
        ok.SignedData = std::move(*signedPdf);
    } else {
        auto signature = signer->Sign(sha256(std::span<const uint8_t>(*data)));
        if (!signature) {
            return failed(kOtherError + signature.error().text());
        }
        std::string trailer = signatureTrailer(cert.get(), chosen->cert.SerialNumber, *signature);
        data->insert(data->end(), trailer.begin(), trailer.end());
        ok.FileName = signedOtherName(req.FileName);
        ok.SignedData = base64Encode(*data);
    }
    ok.Message = "Đã ký số thành công tệp " + req.FileName + " bằng chứng thư " +
                 subjectCommonName(cert.get());
    return ok;
}

Json fileCertificatesReply(TokenService& svc) {
    Json out = Json::object();
    out["certificates"] = Json::array();
    auto identities = listVNPTIdentities(svc);
    if (!identities) {
        out["error"] = identities.error().text();
        return out;
    }
    for (const auto& id : *identities) {
        std::map<std::string, std::string> row;
        row["id"] = fileIdentityID(id);
        row["tokenLabel"] = id.token.Label;
        row["tokenSerial"] = id.token.SerialNumber;
        row["subject"] = id.cert.Subject;
        row["issuer"] = id.cert.Issuer;
        row["expiry"] = rfc3339Utc(id.cert.NotAfter).substr(0, 10);
        if (X509Ptr cert = parseDer(id.cert.Raw)) {
            X509_NAME* subject = X509_get_subject_name(cert.get());
            row["organization"] = joined(nameValues(subject, NID_organizationName));
            row["unit"] = joined(nameValues(subject, NID_organizationalUnitName));
            row["email"] = certificateEmail(cert.get());
        }
        out["certificates"].push_back(sortedObject(row));
    }
    return out;
}

void serveSignFile(const http::Request& req, http::Response& res) {
    res.set("Content-Type", "application/json");
    res.set("Access-Control-Allow-Origin", "*");
    res.body = writeSignFileResponse(signUploadedFile(*globalTokenSvc, req.body));
}

void serveFileCertificates(const http::Request&, http::Response& res) {
    res.set("Content-Type", "application/json");
    res.body = writeJson(fileCertificatesReply(*globalTokenSvc));
}

void registerFileRoutes(http::Router& router) {
    http::Route sign;
    sign.pattern = "/api/sign-file";
    sign.handler = serveSignFile;
    sign.methods = {"POST"};
    sign.headers = {{"Access-Control-Allow-Origin", "*"}};
    sign.origin = http::OriginRule::OwnOnly;
    sign.bodyLimit = kSignFileBodyLimit;
    sign.tooLargeText = kSignFileTooLargeText;
    sign.wipeBody = true;  // it carries the PIN
    router.add(std::move(sign));
    router.handle("/api/file-certificates", serveFileCertificates);
}

}  // namespace quilla
