// The VNPT-CA signing commands: hash, PDF, XML and CMS batches. Each signs
// with the identity chosen earlier on the same connection, through that
// identity's own reader, after the user typed the PIN; input faults are
// answered before any prompt.
#include "bridges/vnpt/signing.hpp"

#include <openssl/evp.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "bridges/common/invoice_xml.hpp"
#include "bridges/common/pin_prompt.hpp"
#include "bridges/misa/commands.hpp"
#include "bridges/vnpt/cms.hpp"
#include "service/pdf_helper_client.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/log.hpp"
#include "support/openssl_handles.hpp"
#include "support/x509_fields.hpp"
#include "token/remote_token.hpp"
#include "token/signers.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

namespace {

constexpr const char* kNoData = "Thiếu dữ liệu ký";
constexpr const char* kBadBase64 = "Dữ liệu Base64 không hợp lệ";
constexpr const char* kBadPDF = "PDF không hợp lệ hoặc lớn hơn 20 MB";
constexpr const char* kBadHash = "Hash phải dài 20 hoặc 32 byte";
constexpr const char* kBadCertificate = "Chứng thư không hợp lệ";
constexpr const char* kCertificateChanged = "Chứng thư đã thay đổi";
constexpr const char* kNotRSA = "Chưa hỗ trợ khóa không phải RSA";
constexpr const char* kNoXML = "Thiếu dữ liệu XML để ký.";
constexpr const char* kNoCMS = "Thiếu dữ liệu CMS để ký.";
constexpr const char* kBadCMSItems = "Dữ liệu ký không hợp lệ.";
constexpr const char* kNoReader = "Không tìm thấy đầu đọc USB Token";

// The first argument as text; an argument that is not a string is empty.
std::string firstArgument(const vnptRequest& request) {
    if (request.argCount() == 0) {
        return "";
    }
    const Json& first = (*request.args)[0];
    return first.is_string() ? first.get<std::string>() : std::string();
}

// What the PIN window shows of an identity.
struct PinWindow {
    std::string company;
    std::string taxCode;  // the subject's "MST:" value, or empty
    std::string mode;     // the identity's own mode: the window's look
};

PinWindow pinWindow(const vnptIdentity& identity, X509* cert, bool companyFromSubjectCN) {
    PinWindow w;
    w.company = identity.cert.Subject;
    if (companyFromSubjectCN) {
        std::string cn = misaCommonName(X509_get_subject_name(cert));
        if (!cn.empty()) {
            w.company = cn;
        }
    }
    w.taxCode = misaTaxCode(X509_get_subject_name(cert));
    w.mode = identity.mode;
    return w;
}

// Inside a sign step, before the PIN goes anywhere: the chosen identity must
// still be listed, with the same token and certificate.
Status stillChosen(vnptSession& session, TokenService& svc, const vnptIdentity& chosen) {
    auto fresh = session.identity(svc, false);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    if (fileIdentityID(*fresh) != fileIdentityID(chosen)) {
        return fail(kCertificateChanged);
    }
    return {};
}

// The identity chosen earlier on this connection, with its certificate parsed.
struct Chosen {
    vnptIdentity identity;
    X509Ptr cert;
};

// The chosen identity, or the text the reply carries when there is none. A
// certificate without an RSA key could sign nothing here (every command makes
// RSA PKCS#1 v1.5 signatures): it is refused before the PIN window.
std::expected<Chosen, std::string> chosenIdentity(vnptSession& session, TokenService& svc) {
    auto identity = session.identity(svc, false);
    if (!identity) {
        return std::unexpected(identity.error().text());
    }
    X509Ptr cert = parseCertificateDer(identity->cert.Raw);
    if (!cert) {
        return std::unexpected(std::string(kBadCertificate));
    }
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return std::unexpected(std::string(kNotRSA));
    }
    return Chosen{std::move(*identity), std::move(cert)};
}

// Asks for the PIN, then signs with the chosen identity's own signer. A remote
// identity signs only on the reader it was chosen on: when that connection was
// replaced or closed, the re-check before the PIN goes anywhere fails.
Status signAsChosen(vnptSession& session, TokenService& svc, const VNPTHooks& hooks,
                    const Chosen& chosen, bool companyFromSubjectCN, const std::string& purpose,
                    const std::function<Status(InvoiceSigner&)>& sign) {
    PinWindow window = pinWindow(chosen.identity, chosen.cert.get(), companyFromSubjectCN);
    return hooks.promptPINAndSign(
        window.company, window.taxCode, purpose, window.mode,
        [&](const std::string& pin) -> Status {
            if (auto same = stillChosen(session, svc, chosen.identity); !same) {
                return same;
            }
            auto signer = signerForIdentity(chosen.identity, pin, chosen.cert.get());
            if (!signer) {
                return fail(kNoReader);
            }
            return sign(*signer);
        });
}

std::string serialOf(X509* cert, const vnptIdentity& identity) {
    std::string serial = certificateSerialHex(cert);
    return !serial.empty() ? serial : identity.cert.SerialNumber;
}

}  // namespace

vnptReply vnptSignHashOrPDF(vnptSession& session, const vnptRequest& request, TokenService& svc,
                            const VNPTHooks& hooks) {
    if (request.argCount() == 0) {
        return buildVNPTReply(request, 0, "", kNoData);
    }
    auto data = base64Decode(firstArgument(request));
    if (!data || data->empty()) {
        return buildVNPTReply(request, 0, "", kBadBase64);
    }
    bool pdf = request.id == "1" || toLowerAscii(request.id) == "signpdf";
    Bytes digest;
    if (pdf) {
        static constexpr std::string_view kMagic = "%PDF-";
        if (data->size() < kMagic.size() || data->size() > kVNPTMaxPDF ||
            !std::equal(kMagic.begin(), kMagic.end(), data->begin())) {
            return buildVNPTReply(request, 0, "", kBadPDF);
        }
        // Nor a file the PDF helper could not read (no cross-reference).
        std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        if (!checkPDFBeforeSigning(bytes)) {
            return buildVNPTReply(request, 0, "", kBadPDF);
        }
    } else if (data->size() == 20 || data->size() == 32) {
        digest = std::move(*data);
    } else {
        return buildVNPTReply(request, 0, "", kBadHash);
    }

    auto chosen = chosenIdentity(session, svc);
    if (!chosen) {
        return buildVNPTReply(request, 0, "", chosen.error());
    }
    X509* cert = chosen->cert.get();
    Bytes result;
    auto run =
        signAsChosen(session, svc, hooks, *chosen, false, pdf ? "Ký PDF VNPT" : "Ký hash VNPT",
                     [&](InvoiceSigner& signer) -> Status {
                         if (pdf) {
                             auto signedPDF = hooks.signPDF(*data, cert, signer);
                             if (!signedPDF) {
                                 return std::unexpected(signedPDF.error());
                             }
                             result = std::move(*signedPDF);
                             return {};
                         }
                         if (EVP_PKEY_get_base_id(signer.Public()) != EVP_PKEY_RSA) {
                             return fail(kNotRSA);
                         }
                         // The signer checks the signature against the chosen certificate.
                         auto signature = signer.Sign(digest);
                         if (!signature) {
                             return std::unexpected(signature.error());
                         }
                         result = std::move(*signature);
                         return {};
                     });
    if (!run) {
        return buildVNPTReply(request, 0, "", run.error().text());
    }
    return buildVNPTReply(request, 1, base64Encode(result), "");
}

vnptReply vnptSignXML(vnptSession& session, const vnptRequest& request, TokenService& svc,
                      const VNPTHooks& hooks) {
    if (request.argCount() == 0) {
        return buildVNPTReply(request, 0, "", kNoXML);
    }
    std::string text = firstArgument(request);
    auto decoded = base64Decode(text);
    std::string xml = decoded ? bytesToString(*decoded) : std::move(text);

    auto chosen = chosenIdentity(session, svc);
    if (!chosen) {
        return buildVNPTReply(request, 0, "", chosen.error());
    }
    // A document that no PIN could get signed (not XML, no place for the
    // signature) is refused before the PIN window, with the message its
    // signing would end in.
    if (auto checked = checkMISAXML(xml); !checked) {
        return buildVNPTReply(request, 0, "", translatePKCS11Error(&checked.error()).message);
    }
    std::string signedXML;
    auto run = signAsChosen(session, svc, hooks, *chosen, true, "Ký tài liệu XML (VNPT-CA)",
                            [&](InvoiceSigner& signer) -> Status {
                                auto out = hooks.signXML(xml, signer, chosen->cert.get());
                                if (!out) {
                                    return std::unexpected(out.error());
                                }
                                signedXML = std::move(*out);
                                return {};
                            });
    if (!run) {
        return buildVNPTReply(request, 0, "", run.error().text());
    }
    return buildVNPTReply(request, 1, base64Encode(signedXML), "");
}

vnptReply vnptSignCMS(vnptSession& session, const vnptRequest& request, TokenService& svc,
                      const VNPTHooks& hooks) {
    if (request.argCount() == 0) {
        return buildVNPTReply(request, 0, "", kNoCMS);
    }
    auto chosen = chosenIdentity(session, svc);
    if (!chosen) {
        return buildVNPTReply(request, 0, "", chosen.error());
    }
    std::vector<cmsItemToSign> items = parseCMSItems((*request.args)[0]);
    if (items.empty()) {
        return buildVNPTReply(request, 0, "", kBadCMSItems);
    }

    const vnptIdentity& identity = chosen->identity;
    std::string serial = serialOf(chosen->cert.get(), identity);
    Json results = Json::array();
    auto run = signAsChosen(
        session, svc, hooks, *chosen, true, "Đăng nhập Cổng Dịch Vụ Công Quốc Gia (VNPT-CA)",
        [&](InvoiceSigner& signer) -> Status {
            Json out = Json::array();
            for (const auto& item : items) {
                auto decoded = base64Decode(item.Data);
                Bytes bytes =
                    decoded && !decoded->empty() ? std::move(*decoded) : stringToBytes(item.Data);
                Json result = Json::object();
                if (item.IsDetached) {
                    auto signature = signer.Sign(sha1(bytes));
                    if (!signature) {
                        return std::unexpected(signature.error());
                    }
                    result["code"] = 0;
                    result["data"] = base64Encode(*signature);
                    result["error"] = "";
                    result["serial"] = serial;
                    result["type"] = "cmsdetached";
                } else {
                    auto cms = buildCMSPKCS7(bytes, identity.cert.Raw,
                                             [&](const Bytes& d) { return signer.Sign(d); });
                    if (!cms) {
                        return std::unexpected(cms.error());
                    }
                    std::string encoded = base64Encode(*cms);
                    result["code"] = 0;
                    result["data"] = encoded;
                    result["error"] = "";
                    result["serial"] = serial;
                    result["signature"] = std::move(encoded);
                    result["type"] = "cms";
                }
                out.push_back(writeJsonCompact(result));
            }
            results = std::move(out);
            return {};
        });
    if (!run) {
        return buildVNPTReply(request, 0, "", run.error().text());
    }
    logf("[VNPT-CMS] ✅ Ký thành công %zu CMS items bằng USB Token O-RU", results.size());
    std::string arrayText = writeJsonCompact(results);
    if (request.delimited) {
        vnptReply reply;
        reply.text = request.callback.empty() ? arrayText : arrayText + "*" + request.callback;
        return reply;
    }
    return buildVNPTReply(request, 1, arrayText, "");
}

}  // namespace quilla
