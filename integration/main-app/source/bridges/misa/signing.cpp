/*
 * Signs the XML documents or the ready-made hashes of one request with the first certificate of
 * the active set. Both handlers check their input, let prepare() obtain certificate, PIN and
 * signer, and then sign the items in request order. prepare() leaves either a usable Preparation
 * or a refusal, so a handler must look at the refusal before it touches the signer. A request
 * succeeds as a whole: the first item that fails ends it through signingFailure, and results
 * already made are dropped. XML signing alone has a second attempt on the remote host.
 */
#include "bridges/misa/signing.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "bridges/common/invoice_xml.hpp"
#include "bridges/common/pin_prompt.hpp"
#include "bridges/misa/commands.hpp"
#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/openssl_handles.hpp"
#include "support/x509_fields.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"
#include "token/signers.hpp"
#include "token/signing_mode.hpp"

namespace quilla {

namespace {

constexpr const char* kNoXML = "Không tìm thấy dữ liệu XML để ký.";
constexpr const char* kNoHash = "Không tìm thấy danh sách Hash để ký.";
constexpr const char* kNoToken = "Không tìm thấy USB Token";
constexpr const char* kCancelled = "Người dùng đã hủy hoặc không nhập mã PIN Token.";
constexpr const char* kNoSigner = "Không thể khởi tạo bộ ký USB Token";
constexpr const char* kAlertTitle = "QUILLA SIGN - Lỗi Ký Số";

// The request's common values, echoed in every reply.
struct Echo {
    // These are references to the handler's arguments, so an Echo must not outlive the handler
    // call that made it.
    const std::string& sessionId;
    const std::string& callback;
    const std::string& object;

    // The failure replies pass "[]" as a plain string, so the envelope carries that text itself
    // and a portal that parses "data" finds an empty list.
    Json reply(bool status, const std::string& code, const std::string& message,
               const Json& payload) const {
        return buildMISAResponse(status, code, message, payload, callback, object, sessionId);
    }
};

// A missing key, a value that is not a string and a parent that is not an object all give "", so a
// caller cannot tell them apart; a numeric taxcode counts as missing.
std::string textAt(const Json& obj, std::string_view key) {
    if (!obj.is_object()) {
        return "";
    }
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What both signing actions do before the first signature: the active set,
// `beforePrompt` (a refusal that needs no PIN), the PIN prompt and the
// signer. On failure `refusal` holds the reply.
struct Preparation {
    MISAActiveSet set;
    // The signer is given this certificate as a raw pointer. Members are destroyed in reverse
    // order, so standing before `signer` keeps the certificate alive until the signer is gone.
    X509Ptr certificate;
    Secret pin;  // wiped when the request ends
    std::unique_ptr<InvoiceSigner> signer;
    std::optional<Json> refusal;
};

// The order matters: the user is asked for a PIN only after a certificate, a reader and the
// caller's own check have all passed. Every early return sets `refusal`, and `signer` is set only
// when the whole way was walked.
void prepare(Preparation& p, const Json& request, const Echo& echo, TokenService& svc,
             const char* alertContext, const char* purpose,
             const std::function<std::optional<Json>()>& beforePrompt = {}) {
    p.set = getActiveCertificatesMac(svc);
    if (p.set.empty()) {
        showNoCertificateAlertMac(alertContext);
        p.refusal = echo.reply(false, kMISACodeSigning, kNoToken, "[]");
        return;
    }
    // The first certificate of the set is used, and no field of the request selects another. The
    // reference points into p.set, so the set must not change while it is in use.
    const CertificateInfo& chosen = p.set.certificates.front();
    p.certificate = parseCertificateDer(chosen.Raw);
    // Without a certificate or a reader nothing could sign: say so before the PIN window.
    if (!p.certificate || (!p.set.local && !p.set.remote)) {
        p.refusal = echo.reply(false, kMISACodeSigning, kNoSigner, "[]");
        return;
    }
    // Runs late enough that a missing token is reported first, and early enough that a refusal
    // costs the user no PIN entry.
    if (beforePrompt) {
        if (auto refused = beforePrompt()) {
            p.refusal = std::move(refused);
            return;
        }
    }

    std::string company;
    if (request.is_object()) {
        // The seller's legal name is used only to tell the user in the PIN window who is signing;
        // when it is missing or empty, the certificate's subject takes its place.
        if (auto seller = request.find("sellerInfo"); seller != request.end()) {
            company = textAt(*seller, "sellerLegalName");
        }
    }
    if (company.empty()) {
        company = chosen.Subject;
    }
    std::string taxCode = textAt(request, "taxcode");
    auto pin = promptPINMac(company, taxCode, purpose, p.set.remote ? "online" : "local");
    // An empty PIN counts as a cancel, so it never reaches the token as a login attempt.
    if (!pin || pin->empty()) {
        p.refusal = echo.reply(false, kMISACodeCancelled, kCancelled, "[]");
        return;
    }
    p.pin = std::move(*pin);

    // The local token has precedence. The check before the prompt ensures that one of the two is
    // set, so the other branch can rely on the remote client.
    if (p.set.local) {
        p.signer = std::make_unique<TokenSigner>(p.set.local, p.set.slot, p.pin, chosen.ID,
                                                 p.certificate.get());
    } else {
        p.signer = std::make_unique<RemoteSigner>(p.set.remote, p.set.slot, p.pin, chosen.ID,
                                                  p.certificate.get());
    }
    if (!p.signer) {
        p.refusal = echo.reply(false, kMISACodeSigning, kNoSigner, "[]");
    }
}

// The signer name: the certificate's CN, else the record's subject.
std::string signerName(X509* cert, const CertificateInfo& record) {
    std::string cn = misaCommonName(X509_get_subject_name(cert));
    return cn.empty() ? record.Subject : cn;
}

// Day first, in the machine's local zone: 5 March 2025 becomes "05/03/2025".
std::string captionDate(TimePoint t) {
    return localTimeText(t, "%d/%m/%Y");
}

// The keys differ in their first letter only, but the values differ too: "SignDateCaption" holds
// the bare "05/03/2025", "signDateCaption" the labelled "Ký ngày: 05/03/2025". Merging the
// spellings would lose one form.
void setCaptions(Json& obj, TimePoint when, const std::string& signer) {
    std::string date = captionDate(when);
    obj["SignDateCaption"] = date;
    obj["SignByCaption"] = signer;
    obj["signDateCaption"] = "Ký ngày: " + date;
    obj["signByCaption"] = "Ký bởi: " + signer;
}

// The XML of one file: its "data" as standard Base64 (line breaks allowed),
// else the text itself.
std::string fileXML(const Json& file) {
    std::string data = textAt(file, "data");
    std::string compact;
    compact.reserve(data.size());
    // Only line breaks are dropped, and only in the copy meant for decoding; the fallback returns
    // the data as it came, with its line breaks.
    for (char c : data) {
        if (c != '\r' && c != '\n') {
            compact += c;
        }
    }
    // Plain XML contains "<", which is not in the Base64 alphabet, so it takes the fallback. A
    // file without "data" gives an empty text either way.
    if (auto decoded = base64Decode(compact)) {
        return bytesToString(*decoded);
    }
    return data;
}

// A second attempt on the current remote token host, after the local token
// failed. It goes ahead only when one of the host's tokens holds the very
// certificate that was chosen (same DER bytes); otherwise the PIN never
// leaves this machine and the first failure stands.
std::optional<Result<std::string>> retryOnRemote(const std::string& xml, const Preparation& p,
                                                 const Error& firstError) {
    // The mode is read afresh instead of taken from the Preparation, so the host is the one that
    // is current at this moment.
    std::shared_ptr<TokenAccess> remote = snapshotSigningMode().remote;
    if (!remote) {
        return std::nullopt;
    }
    logf(
        "[MISA-SIGN-XML] ⚠️ Ký bằng Token cục bộ lỗi (%s), thử chuyển sang Remote "
        "Token "
        "Host...",
        quoteForLog(firstError.text(), 300).c_str());
    auto tokens = remote->ListTokens();
    if (!tokens || tokens->empty()) {
        return std::nullopt;
    }
    const CertificateInfo& chosen = p.set.certificates.front();
    for (const auto& token : *tokens) {
        auto certs = remote->ListCertificates(token.SlotID);
        // A token whose certificates cannot be listed is passed over, since another one on the
        // host may still hold the match.
        if (!certs) {
            continue;
        }
        for (const auto& c : *certs) {
            if (c.Raw != chosen.Raw) {
                continue;
            }
            // Slot and key ID come from the host's own listing, because those of the local token
            // need not mean anything there. This is the first point at which the PIN is handed to
            // the remote side.
            RemoteSigner signer(remote, token.SlotID, p.pin, c.ID, p.certificate.get());
            // The first match decides: if signing with it fails, no further token is tried.
            return signMISAXMLInternal(xml, signer, p.certificate.get());
        }
    }
    logLine(
        "[MISA-SIGN-XML] Remote Token Host không có chứng thư đã chọn; không gửi mã PIN tới máy "
        "đó");
    return std::nullopt;
}

// The raw error goes to the log, while the dialog and the reply both carry the translated text.
// The reply code comes from the translation as well, so it depends on the error and is not fixed
// here.
Json signingFailure(const Echo& echo, const char* tag, const char* what, const Error& err) {
    TranslatedError t = translatePKCS11Error(&err);
    logf("%s %s: %s -> %s", tag, what, quoteForLog(err.text(), 300).c_str(),
         quoteForLog(t.message, 300).c_str());
    showErrorDialogMac(kAlertTitle, t.message);
    return echo.reply(false, t.code, t.message, "[]");
}

}  // namespace

std::optional<Bytes> decodeMISAHash(std::string_view text) {
    // Hex must be tried first, because hex digits are also Base64 characters. A 32-byte hash
    // written as 64 hex digits would decode as Base64 to 48 bytes, a length accepted below, and
    // the wrong digest would be signed.
    Result<Bytes> bytes = hexDecode(text);
    if (!bytes) {
        bytes = base64Decode(text);
    }
    if (!bytes) {
        return std::nullopt;
    }
    // The decoded length decides, not the length of the text. A text that decodes cleanly to 28
    // bytes, for example, is still refused.
    switch (bytes->size()) {
        case 20:
        case 32:
        case 48:
        case 64:
            return std::move(*bytes);
        default:
            return std::nullopt;
    }
}

Json handleMISASignXMLMac(const Json& request, const std::string& sessionId,
                          const std::string& jsCallBackFn, const std::string& jsObject,
                          TokenService& svc) {
    Echo echo{sessionId, jsCallBackFn, jsObject};
    const Json* files = nullptr;
    if (request.is_object()) {
        auto it = request.find("files");
        if (it != request.end() && it->is_array() && !it->empty()) {
            // Points into the request, which outlives this call, so the documents are not copied.
            files = &*it;
        }
    }
    // Only objects are documents: a list without one has nothing to sign.
    if (files == nullptr ||
        std::none_of(files->begin(), files->end(), [](const Json& f) { return f.is_object(); })) {
        return echo.reply(false, kMISACodeNoXML, kNoXML, "[]");
    }
    // A document that no PIN could get signed (not XML, no place for the
    // signature) is refused with the failure its signing would end in, before
    // the PIN window.
    auto documentFault = [&]() -> std::optional<Json> {
        // All documents are checked before the first is signed, so a fault in the third is found
        // while nothing has been signed yet. The first fault ends the check, and its dialog is
        // shown at once.
        for (const Json& file : *files) {
            // The signing loop skips the same entries, so nothing reaches the signer unchecked.
            // The reply can therefore list fewer files than the request did.
            if (!file.is_object()) {
                continue;
            }
            if (auto checked = checkMISAXML(fileXML(file)); !checked) {
                return signingFailure(echo, "[MISA-SIGN-XML] ❌", "Lỗi ký XML", checked.error());
            }
        }
        return std::nullopt;
    };

    Preparation p;
    prepare(p, request, echo, svc, "ký tờ khai/hóa đơn MISA", "Ký tờ khai/hóa đơn MISA",
            documentFault);
    if (p.refusal) {
        return *p.refusal;
    }
    const CertificateInfo& chosen = p.set.certificates.front();
    // Name and serial are worked out once, so every file entry and the outer reply name the same
    // signer.
    std::string name = signerName(p.certificate.get(), chosen);
    std::string serial = certificateSerialHex(p.certificate.get());

    Json signedFiles = Json::array();
    for (const Json& file : *files) {
        if (!file.is_object()) {
            continue;
        }
        std::string xml = fileXML(file);
        Result<std::string> signedXml = signMISAXMLInternal(xml, *p.signer, p.certificate.get());
        // Only a failure of the local token leads to a second attempt; when the set is remote
        // already, its error is final.
        if (!signedXml && p.set.local) {
            if (auto retried = retryOnRemote(xml, p, signedXml.error())) {
                signedXml = std::move(*retried);
            }
        }
        // An empty result is turned into an error, so it takes the failure path below instead of
        // going out as a signed document.
        if (signedXml && signedXml->empty()) {
            signedXml = fail("signed XML is empty");
        }
        if (!signedXml) {
            // If the third file fails, the two signed before it are not returned: the reply holds
            // "[]" and the request has to be made again.
            return signingFailure(echo, "[MISA-SIGN-XML] ❌", "Lỗi ký XML", signedXml.error());
        }
        std::string fileName = textAt(file, "name");
        logf("[MISA-SIGN-XML] ✅ Ký file XML thành công: %s (%zu bytes)",
             quoteForLog(fileName).c_str(), signedXml->size());

        Json out = Json::object();
        out["name"] = fileName;
        out["fileExtension"] = textAt(file, "fileExtension");
        out["invoiceElectronicID"] = textAt(file, "invoiceElectronicID");
        out["transactionID"] = textAt(file, "transactionID");
        // The same document is sent twice, as Base64 in "data" and as plain text in "text".
        out["data"] = base64Encode(*signedXml);
        out["text"] = *signedXml;
        out["certInfor"] = serial;
        // The time is taken anew for each file, so in a run that crosses midnight its date can
        // differ from that of the outer reply.
        setCaptions(out, std::chrono::system_clock::now(), name);
        for (const char* k : {"SignReasonCaption", "SignLocationCaption", "signReasonCaption",
                              "signLocationCaption"}) {
            out[k] = "";
        }
        signedFiles.push_back(std::move(out));
    }

    if (signedFiles.empty()) {  // never "00" for nothing signed
        return echo.reply(false, kMISACodeNoXML, kNoXML, "[]");
    }

    TimePoint now = std::chrono::system_clock::now();
    // The reply starts as a copy of the request, so fields this code does not know go back to the
    // portal unchanged. The request is surely an object here, because `files` was found in it;
    // erase() by key would throw on another type.
    Json payload = request;
    for (const char* k : {"action", "Action", "jsCallBackFn", "jsObject"}) {
        payload.erase(k);
    }
    // Replaces the request's own list, so the unsigned input is not sent back.
    payload["files"] = std::move(signedFiles);
    auto nb = asn1TimePoint(X509_get0_notBefore(p.certificate.get()));
    auto na = asn1TimePoint(X509_get0_notAfter(p.certificate.get()));
    // A date that cannot be read becomes "" and does not spoil a finished signature. The text is
    // local time without a zone mark, for example "2025-03-05T08:30:00".
    payload["CertFromDate"] = nb ? localTimeText(*nb, "%Y-%m-%dT%H:%M:%S") : "";
    payload["CertToDate"] = na ? localTimeText(*na, "%Y-%m-%dT%H:%M:%S") : "";
    payload["CertName"] = name;
    payload["serialNumbers"] = serial;
    payload["SignDate"] = localTimeText(now, "%Y-%m-%dT%H:%M:%S");
    setCaptions(payload, now, name);
    payload["SignReasonCaption"] = "";
    payload["SignLocationCaption"] = "";
    Json meta = Json::object();
    // The captions are repeated inside "metaData" with the same `now`, so both places show the
    // same date.
    setCaptions(meta, now, name);
    for (const char* k :
         {"SignReasonCaption", "SignLocationCaption", "signReasonCaption", "signLocationCaption"}) {
        meta[k] = "";
    }
    payload["metaData"] = std::move(meta);
    return echo.reply(true, kMISACodeSuccess, "Success", payload);
}

Json handleMISASignHashMac(const Json& request, const std::string& sessionId,
                           const std::string& jsCallBackFn, const std::string& jsObject,
                           TokenService& svc) {
    Echo echo{sessionId, jsCallBackFn, jsObject};
    const Json* hashes = nullptr;
    if (request.is_object()) {
        auto it = request.find("HashToSigns");
        if (it != request.end() && it->is_array() && !it->empty()) {
            hashes = &*it;
        }
    }
    if (hashes == nullptr) {
        return echo.reply(false, kMISACodeNoHash, kNoHash, "[]");
    }
    // Every digest is checked before anything else: a text that does not
    // decode whole, or decodes to a length no hash has, is never signed.
    std::vector<Bytes> digests;
    digests.reserve(hashes->size());
    for (size_t i = 0; i < hashes->size(); ++i) {
        const Json& h = (*hashes)[i];
        // An entry that is not a string is passed on as an empty text, which is refused because
        // zero bytes is not an accepted length.
        auto digest = decodeMISAHash(h.is_string() ? h.get_ref<const std::string&>() : "");
        if (!digest) {
            // The position is counted from 1 for the reader: a bad second entry has i = 1 and is
            // reported as "Hash thứ 2". One bad entry refuses the whole list.
            return echo.reply(false, kMISACodeNoHash,
                              strformat("Hash thứ %zu trong HashToSigns không hợp lệ: cần chuỗi "
                                        "hex hoặc Base64 của 20, 32, 48 hoặc 64 byte.",
                                        i + 1),
                              "[]");
        }
        digests.push_back(std::move(*digest));
    }

    Preparation p;
    // No check is passed in, because the digests were already decoded above, before the token was
    // even looked for.
    prepare(p, request, echo, svc, "ký hash MISA", "Ký Hash MISA");
    if (p.refusal) {
        return *p.refusal;
    }
    // The key is borrowed from the certificate in `p`: it must not be freed, and it is valid as
    // long as `p` is.
    EVP_PKEY* key = X509_get0_pubkey(p.certificate.get());
    Json signatures = Json::array();
    for (const Bytes& digest : digests) {
        Result<Bytes> signature = p.signer->Sign(digest);
        if (signature) {
            // Each signature is checked with the certificate's public key before it is kept. If
            // the token signed with a key that does not belong to the certificate, the request
            // fails here and not later at the portal.
            if (auto ok = verifyDigestSignature(key, digest, *signature); !ok) {
                signature =
                    failWrap("the signature does not match the certificate: %w", ok.error());
            }
        }
        if (!signature) {
            return signingFailure(echo, "[MISA-SIGN-HASH]", "Lỗi ký hash", signature.error());
        }
        // Signatures are added in the order of HashToSigns, and any failure ends the request, so
        // the portal can pair them by position.
        signatures.push_back(base64Encode(*signature));
    }
    // The payload is an array, so the envelope writes it as JSON text, unlike the plain "[]"
    // string of the failures.
    return echo.reply(true, kMISACodeSuccess, "Success", signatures);
}

}  // namespace quilla
