/*
 * Turns a signing link and a PIN into a signed invoice delivered to the service, and exposes this
 * as an HTTP route. signFromLink does the work in order: read the body, download the XML, pick a
 * remote or local signer, sign, send. A step that fails ends the run with a response carrying its
 * error text, so nothing is sent unless signing succeeded. The two signing modes differ in where
 * the certificate and signer come from; from the signature on they share one path.
 */
#include "service/sign_url_route.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "service/vietinvoice_client.hpp"
#include "service/vietinvoice_protocol.hpp"
#include "service/vietinvoice_signer.hpp"
#include "service/xml/file_signature.hpp"
#include "support/environment.hpp"
#include "support/json_stream.hpp"
#include "support/log.hpp"
#include "support/openssl_handles.hpp"
#include "token/remote_token.hpp"
#include "token/signers.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

namespace {

constexpr const char* kNoLocalCertificate =
    "Chưa có chứng thư USB sẵn sàng. Kiểm tra thiết bị và bấm Làm mới.";

struct SignURLRequest {
    std::string URL;
    Secret PIN;
};

SignURLResponse failed(std::string text) {
    SignURLResponse r;
    r.Error = std::move(text);
    return r;
}

// The body is copied into a string of its own, from which the parser's values are then moved into
// out. Empty values are not judged here; signFromLink rejects them.
Status parseRequest(std::string_view body, SignURLRequest& out) {
    auto j = parseJsonMovingStrings(std::string(body));
    if (!j) {
        return std::unexpected(j.error());
    }
    if (!j->is_object()) {
        return fail("json: the request is not a JSON object");
    }
    if (auto s = moveStringField(*j, "url", out.URL); !s) {
        return s;
    }
    return moveStringField(*j, "pin", out.PIN);
}

// d2i_X509 moves p past what it consumed, so comparing p with the end also rejects a valid
// certificate followed by extra bytes. The returned handle owns the certificate.
Result<X509Ptr> parseCertificateDer(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        return fail("x509: malformed certificate");
    }
    return cert;
}

}  // namespace

// The success and message fields are always written, even when empty; error appears only when
// there is one.
std::string writeSignURLResponse(const SignURLResponse& r) {
    Json j = Json::object();
    j["success"] = r.Success;
    j["message"] = r.Message;
    if (!r.Error.empty()) {
        j["error"] = r.Error;
    }
    return writeJson(j);
}

std::string defaultSignerName() {
    return envSetting("QUILLA_DEFAULT_SIGNER_NAME", kDefaultSignerName);
}

SignURLResponse signFromLink(TokenService& svc, std::string_view body) {
    SignURLRequest req;
    if (auto s = parseRequest(body, req); !s) {
        return failed("Invalid JSON: " + s.error().text());
    }
    if (req.URL.empty() || req.PIN.empty()) {
        return failed("Thiếu URL hoặc mã PIN");
    }
    // Read once, so the log line, the choice of signer and the success text all follow the same
    // view, even if the mode is switched during the download.
    SigningModeView mode = svc.signingMode();
    logf("[API-SIGN] Received signing request for URL: %s (mode: %s)", linkForLog(req.URL).c_str(),
         mode.mode.c_str());

    auto data = ParseProtocolURL(req.URL);
    if (!data) {
        return failed("Lỗi phân tích URL: " + data.error().text());
    }
    VietInvoiceClient client(std::move(*data));
    auto xml = client.DownloadInvoiceXML();
    if (!xml) {
        return failed("Lỗi tải hóa đơn từ VietInvoice: " + xml.error().text());
    }
    // A reference into client.Data, so it is valid only as long as client lives; data itself was
    // moved from above.
    const std::string& invoiceId = client.Data.InvoiceID;
    std::string signerName =
        client.Data.FullName.empty() ? defaultSignerName() : client.Data.FullName;
    // The signature is put in by a text search after the token signed: a
    // document without the place for it is refused before the PIN is used.
    auto probe = insertSignatureIntoXML(*xml, kSellerSignaturePath, "");

    // Both conditions are needed: the mode text alone gives no remote access to call, and in that
    // case the local branch runs.
    bool online = mode.mode == "online" && mode.remoteAccess;
    std::unique_ptr<InvoiceSigner> signer;
    X509Ptr cert;
    std::string signPrefix;
    if (online) {
        logLine("[API-SIGN] 🌐 Signing ONLINE via remote host");
        auto tokens = mode.remoteAccess->ListTokens();
        if (!tokens) {
            return failed("Lỗi kết nối tới USB Token từ xa: " + tokens.error().text());
        }
        if (tokens->empty()) {
            return failed("Remote Host đang online nhưng không tìm thấy USB Token nào đang cắm");
        }
        // The first token listed and its first certificate are used; the slot ties the listing and
        // the later signing to the same token.
        uint64_t slot = tokens->front().SlotID;
        auto certs = mode.remoteAccess->ListCertificates(slot);
        if (!certs) {
            return failed("Lỗi đọc chứng thư từ Remote Host: " + certs.error().text());
        }
        if (certs->empty()) {
            return failed("USB Token trên Remote Host không có chứng thư số hợp lệ");
        }
        auto parsed = parseCertificateDer(certs->front().Raw);
        if (!parsed) {
            return failed("Lỗi phân tích chứng thư X.509: " + parsed.error().text());
        }
        // cert keeps the ownership, while the signer and SignVietInvoiceXML get the bare pointer,
        // so it has to stay in this outer scope until signing is done.
        cert = std::move(*parsed);
        signer = std::make_unique<RemoteSigner>(mode.remoteAccess, slot, req.PIN, certs->front().ID,
                                                cert.get());
        // Kept outside the branch so that the shared error returns below can say which way of
        // signing failed.
        signPrefix = "Lỗi ký số XML từ xa: ";
    } else {
        logLine("[API-SIGN] 🔌 Signing LOCAL via USB Token");
        auto identities = listVNPTIdentities(svc);
        // A failed listing, an empty list and a first identity without a local token all give the
        // same message, since the user's remedy is the same.
        if (!identities || identities->empty() || !identities->front().local) {
            return failed(kNoLocalCertificate);
        }
        const vnptIdentity& id = identities->front();
        auto parsed = parseCertificateDer(id.cert.Raw);
        if (!parsed) {
            return failed("Lỗi phân tích chứng thư X.509: " + parsed.error().text());
        }
        cert = std::move(*parsed);
        signer = std::make_unique<TokenSigner>(id.local, id.slot, req.PIN, id.cert.ID, cert.get());
        signPrefix = "Lỗi ký số XML (Kiểm tra lại mã PIN): ";
    }
    // Reported only here because the text needs the branch's prefix; a missing token or
    // certificate is therefore named first. It still stops the run before SignVietInvoiceXML is
    // called.
    if (!probe) {
        return failed(signPrefix + probe.error().text());
    }
    SignatureDiagnostics diagnostics;
    auto signedXml = SignVietInvoiceXML(*xml, invoiceId, kSellerSignaturePath, *signer, cert.get(),
                                        &diagnostics);
    if (!signedXml) {
        return failed(signPrefix + signedXml.error().text());
    }
    auto reply = client.SendSignedXML(*signedXml, signerName);
    // The copies are written while the reply goes out (the signed document
    // among them, also when the service did not take it).
    writeSignatureDiagnosticsLater(std::move(diagnostics), std::move(*signedXml));
    // The token has signed by now, so this failure means that a signature was made but its
    // delivery was not confirmed.
    if (!reply) {
        return failed("Lỗi gửi hóa đơn lên máy chủ: " + reply.error().text());
    }
    SignURLResponse ok;
    ok.Success = true;
    if (online) {
        logf("[API-SIGN] ✅ KÝ HÓA ĐƠN ONLINE THÀNH CÔNG: %s", replyForLog(*reply).c_str());
        ok.Message = "Đã ký số TỪ XA và phát hành Hóa đơn " + invoiceId + " cho " + signerName;
    } else {
        logf("[API-SIGN] ✅ KÝ HÓA ĐƠN LOCAL THÀNH CÔNG: %s", replyForLog(*reply).c_str());
        ok.Message = "Đã ký số và phát hành Hóa đơn " + invoiceId + " cho " + signerName;
    }
    return ok;
}

// Sets no HTTP status for a failed signing: the caller has to read the success field of the JSON
// reply. globalTokenSvc must point to a service before the first request arrives.
void handleSignURL(const http::Request& req, http::Response& res) {
    res.set("Content-Type", "application/json");
    res.body = writeSignURLResponse(signFromLink(*globalTokenSvc, req.body));
}

// Registering does not touch globalTokenSvc, which the handler looks up on each request, so the
// route may be added before the service exists.
void registerSignURLRoute(http::Router& router) {
    http::Route r;
    r.pattern = "/api/sign-vi-url";
    r.handler = handleSignURL;
    r.methods = {"POST"};
    r.headers = {{"Access-Control-Allow-Origin", "*"}};
    r.origin = http::OriginRule::OwnOnly;
    r.bodyLimit = kSignURLBodyLimit;
    r.wipeBody = true;  // it carries the PIN
    router.add(std::move(r));
}

}  // namespace quilla
