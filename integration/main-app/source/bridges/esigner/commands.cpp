/*
 * Answers one request object with one reply object: a version check, a certificate query, or the
 * signing of Base64 items or of a file. The handler plans the items, lists the identities, keeps
 * those whose certificate fits the request and lets the user choose if several remain. It then
 * describes the certificate or signs behind the PIN prompt. Input and certificates are checked
 * before that prompt, so the user does not type a PIN for a request already known to fail.
 * Listing, choosing, prompting, PDF signing and the clock go through ESignerHooks.
 */
#include "bridges/esigner/commands.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "bridges/common/selection.hpp"
#include "bridges/esigner/xml.hpp"
#include "service/pdf_helper_client.hpp"
#include "support/codec.hpp"
#include "support/der.hpp"
#include "support/x509_fields.hpp"
#include "token/reader.hpp"
#include "token/sign_activity.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

namespace {

using Reply = std::map<std::string, Json>;

// The NTDT forms' fixed element paths.
constexpr const char* kPathBankRegistration = "/DKY_NTHUE_NH/DKY_NTHUE";
constexpr const char* kPathServiceRegistration = "/DKY_DICHVU/TTIN_DANGKY";
constexpr const char* kPathStopNotice = "/TBAO_NGUNG/TBAO_NGUNG_NT";
constexpr const char* kPathAccountChange = "/TDOI_TKHOAN/TDOI_TKHOAN_NT";

// These codes want certificate details only: esPlan gives them no items, and the handler returns
// before the PIN prompt.
bool isCertificateQuery(const std::string& code) {
    return code == "CER_002" || code == "ONLINE_XML_CER_002" ||
           code == "ONLINE_SUBMIT_SIGNING_002" || code == "CER_CHECK_NTDT";
}

// Every piece between the separators, empty ones included ("a," gives "a" and "").
std::vector<std::string_view> split(std::string_view s, char sep) {
    // An empty text gives one empty piece, not an empty list, so an empty BASE64_VALUE still
    // reaches Planner::add and is refused there. The pieces are views, so the text behind s must
    // outlive them.
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        if (at == std::string_view::npos) {
            out.push_back(s);
            return out;
        }
        out.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
}

// Only the first marker is replaced and the inserted value is not scanned again, so a "%s" inside
// a client's code stays plain text. Without a marker the text comes back unchanged.
std::string replaceFirst(std::string text, std::string_view marker, std::string_view value) {
    if (size_t at = text.find(marker); at != std::string::npos) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

// Standard Base64; line breaks, which some encoders insert, are skipped.
Result<Bytes> decodeValue(std::string_view text) {
    // Only CR and LF are dropped; spaces and other characters reach base64Decode as they are.
    if (text.find_first_of("\r\n") == std::string_view::npos) {
        return base64Decode(text);
    }
    std::string joined;
    joined.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            joined += c;
        }
    }
    return base64Decode(joined);
}

// Collects the items of one request within the limits.
class Planner {
  public:
    // Takes an item only after its data, the limits and its XML have passed. The first error ends
    // the plan, since esPlan then returns the error and no items.
    Status add(std::string_view base64, std::string path, std::string separator) {
        auto data = decodeValue(base64);
        if (!data || data->empty()) {
            return fail(kESBadBase64);
        }
        // Sizes are counted after decoding, and a total of exactly kESignerMaxBytes still passes.
        // The count is tested before the push, so kESignerMaxItems items fit and the next one is
        // refused.
        total_ += data->size();
        if (total_ > kESignerMaxBytes || items_.size() >= kESignerMaxItems) {
            return fail(kESTooMany);
        }
        // An empty path marks plain data that is signed by its digest, so there is no XML to
        // check. The parse result is dropped, because signing starts again from the raw bytes. The
        // view points into data, which must not be moved before the parse is done.
        if (!path.empty()) {
            std::string_view doc(reinterpret_cast<const char*>(data->data()), data->size());
            if (auto parsed = parseESignerXML(doc, path); !parsed) {
                return std::unexpected(parsed.error());
            }
        }
        items_.push_back(esItem{std::move(*data), std::move(path), std::move(separator)});
        return {};
    }

    // The pieces of a comma-separated list, each at `path`.
    Status addList(std::string_view value, const std::string& path) {
        for (std::string_view piece : split(value, ',')) {
            // The plan's first item gets no separator and later ones a comma, so the signed
            // results keep the layout of the input list.
            if (auto s = add(piece, path, items_.empty() ? "" : ","); !s) {
                return s;
            }
        }
        return {};
    }

    std::vector<esItem> take() { return std::move(items_); }

  private:
    std::vector<esItem> items_;
    size_t total_ = 0;
};

// "bank@tax": the bank pieces at `bankPath` (when the bank part is not empty),
// then the tax part at `taxPath` after "@".
Status planBankAndTax(Planner& plan, std::string_view value, const std::string& bankPath,
                      const std::string& taxPath) {
    // "a,b@t" becomes item a with no separator, b with "," and t with "@", which join to "A,B@T"
    // after signing. "@t" becomes one item that keeps its "@", so the result starts with "@". "a"
    // and "a@b@c" are refused, having one and three parts.
    auto parts = split(value, '@');
    // The tax path can come from the request. If it were let through empty, the tax document would
    // be planned as plain data instead of XML.
    if (parts.size() != 2 || taxPath.empty()) {
        return fail(kESNTDTForm);
    }
    if (!parts[0].empty()) {
        if (bankPath.empty()) {
            return fail(kESNoBankPath);
        }
        if (auto s = plan.addList(parts[0], bankPath); !s) {
            return s;
        }
    }
    return plan.add(parts[1], taxPath, "@");
}

// Gives "" for a date that cannot be read, so the reply has an empty field rather than an error.
std::string utcDayMonthYear(const ASN1_TIME* t) {
    auto point = asn1TimePoint(t);
    if (!point) {
        return "";
    }
    // The count is used as seconds, so asn1TimePoint must keep yielding whole seconds. gmtime_r
    // fills the local tm; gmtime would use one shared between threads.
    std::time_t tt = point->time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
    return buf;
}

// Limits the tax code search to ASN.1 types that hold characters; other values, such as bit
// strings, are skipped.
bool isTextValue(const ASN1_STRING* s) {
    switch (ASN1_STRING_type(s)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
            return true;
        default:
            return false;
    }
}

// Some subject attribute is a text "MST:<taxCode>" (any letter case in "MST:").
bool subjectHasTaxCode(X509* cert, const std::string& taxCode) {
    // An empty tax code would equal the rest of an attribute that is just "MST:", so it is made to
    // match nothing.
    if (taxCode.empty()) {
        return false;
    }
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        if (value == nullptr || !isTextValue(value)) {
            continue;
        }
        std::string text = asn1StringUtf8(value);
        // The whole rest must be equal: for the tax code "0101", "mst: 0101" matches, while
        // "MST:0101-001" and "Tax MST:0101" do not.
        if (text.size() >= 4 && toLowerAscii(text.substr(0, 4)) == "mst:" &&
            trimUnicodeSpace(std::string_view(text).substr(4)) == taxCode) {
            return true;
        }
    }
    return false;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

Json toJsonObject(const Reply& reply) {
    return sortedObject(reply);
}

// A signing failure that can be told before the PIN window is answered as it
// would be after it: with its translated message.
Json refusedBeforePIN(const std::string& code, const Error& cause) {
    return esFailure(code, translatePKCS11Error(&cause).message);
}

// The items' hash is the certificate's own (CER_001 always hashes with SHA-1,
// a PDF with SHA-256 in the helper): a certificate signed with another
// algorithm is refused before the PIN window, with the text its signing
// would end in.
Status checkOwnHash(const std::string& code, const std::vector<esItem>& items, bool pdf,
                    X509* cert) {
    // One item that needs the certificate's own hash is enough to require the check. A plain item
    // under CER_001 does not need it, nor does a PDF. This condition mirrors the hash choice in
    // esSignItems, and the two must change together.
    bool ownHash = !pdf && std::any_of(items.begin(), items.end(), [&](const esItem& item) {
        return !item.path.empty() || code != "CER_001";
    });
    if (!ownHash) {
        return {};
    }
    if (auto own = esHash(cert); !own) {
        return std::unexpected(own.error());
    }
    return {};
}

}  // namespace

// A missing key, a value that is not a string and a request that is not an object all read as "".
// A flag sent as the JSON boolean true therefore does not count as the text "true".
std::string esField(const Json& request, std::string_view key) {
    if (!request.is_object()) {
        return "";
    }
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

// The codes are compared with upper-case constants, so lower-case input works as well. The reply
// carries the upper-cased form.
std::string esCode(const Json& request) {
    return toUpperUnicode(esField(request, "CODE"));
}

// The same text goes out under MESSAGE and ERROR, and SIGNED_CONTENT is present but empty.
Json esFailure(const std::string& code, const std::string& error) {
    return toJsonObject({{"CODE", code},
                         {"SUCCESS", "FALSE"},
                         {"RESULT", "FAIL"},
                         {"MESSAGE", error},
                         {"ERROR", error},
                         {"SIGNED_CONTENT", ""},
                         {"PIN_CODE", ""}});
}

// Turns BASE64_VALUE into ordered items whose path and separator tell esSignItems how to sign and
// join them. Branches that plan items leave their outcome in planned, which is tested once at the
// end; unknown codes return at once.
Result<std::vector<esItem>> esPlan(const Json& request) {
    std::string code = esCode(request);
    std::string value = esField(request, "BASE64_VALUE");
    Planner plan;
    Status planned;
    if (code == "CHECK_VERSION" || isCertificateQuery(code)) {
        return std::vector<esItem>{};
    } else if (code == "CER_001" || code == "ONLINE_XML_CER_001") {
        planned = plan.add(value, "", "");
    } else if (code == "ONLINE_SUBMIT_SIGNING_001") {
        planned = plan.addList(value, "");
    } else if (code == "NTDT_CER_001") {
        std::string path = esField(request, "GDT_SIGN_PATH");
        // An empty path would plan the document as plain data and yield a bare signature instead
        // of signed XML.
        if (path.empty()) {
            return fail(kESNoGDTPath);
        }
        planned = plan.add(value, path, "");
    } else if (code == "NTDT_CER_002") {
        std::string sub = esField(request, "NTDT_SIGN_CODE");
        // Sub-codes 02 to 04 take a comma-separated list at one fixed path. 01 and 05 join a bank
        // part and a tax part with "@", and 05 takes both paths from the request.
        if (sub == "01") {
            planned = planBankAndTax(plan, value, kPathBankRegistration, kPathServiceRegistration);
        } else if (sub == "02") {
            planned = plan.addList(value, kPathBankRegistration);
        } else if (sub == "03") {
            planned = plan.addList(value, kPathStopNotice);
        } else if (sub == "04") {
            planned = plan.addList(value, kPathAccountChange);
        } else if (sub == "05") {
            // A value without "@" is the tax part alone: "t" is planned as "@t", so BANK_SIGN_PATH
            // may be empty and the signed result begins with "@".
            if (value.find('@') == std::string::npos) {
                value = "@" + value;
            }
            planned = planBankAndTax(plan, value, esField(request, "BANK_SIGN_PATH"),
                                     esField(request, "GDT_SIGN_PATH"));
        } else {
            return fail(replaceFirst(kESNTDTCode, "%s", sub));
        }
    } else {
        return fail(replaceFirst(kESNotImplemented, "%s", code));
    }
    if (!planned) {
        return std::unexpected(planned.error());
    }
    return plan.take();
}

// Tests one certificate, which must not be null, against the request. The handler uses only pass
// or fail, so the client sees kESNoCertificate rather than the error given here.
Status esCheckCertificate(const Json& request, X509* cert, TimePoint now) {
    auto notBefore = asn1TimePoint(X509_get0_notBefore(cert));
    auto notAfter = asn1TimePoint(X509_get0_notAfter(cert));
    // Both end points belong to the validity period, and a date that cannot be read counts as
    // invalid.
    if (!notBefore || !notAfter || wholeSeconds(now) < *notBefore ||
        wholeSeconds(now) > *notAfter) {
        return fail(kESCertValidity);
    }
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // X509_get0_pubkey lends its pointer, so nothing is freed here, and it gives null for a key it
    // cannot decode.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return fail(kESCertNotRSA);
    }
    // Runs only when the request asks for it. ACTIVE_CERT_SERIAL is read only if SERIAL_NUMBER is
    // empty; with both empty, no certificate passes.
    if (equalFoldAscii(esField(request, "CHECK_CERT_SERIAL"), "true")) {
        std::string serials = esField(request, "SERIAL_NUMBER");
        if (serials.empty()) {
            serials = esField(request, "ACTIVE_CERT_SERIAL");
        }
        std::string decimal = certificateSerialDecimal(cert);
        bool found = false;
        for (std::string_view piece : split(serials, ',')) {
            // The comparison is on decimal text, so "0123" does not match "123". An empty decimal
            // is ruled out because it would equal the empty piece in a list such as "12,,34".
            if (!decimal.empty() && trimUnicodeSpace(piece) == decimal) {
                found = true;
                break;
            }
        }
        if (!found) {
            return fail(kESSerialMismatch);
        }
    }
    // With the check on, a missing or blank TIN_VALID refuses the certificate, since an empty tax
    // code matches nothing.
    if (equalFoldAscii(esField(request, "CHECK_TIN"), "true") &&
        !subjectHasTaxCode(cert, std::string(trimUnicodeSpace(esField(request, "TIN_VALID"))))) {
        return fail(kESTaxCodeMismatch);
    }
    return {};
}

// Signs the items in order, giving a signed XML document for an item with a path and a bare
// signature for one without. It is all or nothing: the first failure returns its error and drops
// the results so far.
Result<std::string> esSignItems(const std::string& code, const std::vector<esItem>& items,
                                X509* cert, InvoiceSigner& signer, TimePoint now) {
    std::string out;
    for (const esItem& item : items) {
        std::string_view data(reinterpret_cast<const char*>(item.data.data()), item.data.size());
        std::string result;
        if (!item.path.empty()) {
            auto signedXml = signESignerXML(data, item.path, cert, signer, now);
            if (!signedXml) {
                return std::unexpected(signedXml.error());
            }
            result = base64Encode(*signedXml);
        } else {
            ESignerHashKind hash = ESignerHashKind::Sha1;
            // If this choice and checkOwnHash disagreed, an unsupported certificate would be
            // noticed only after the user had typed the PIN.
            if (code != "CER_001") {
                auto own = esHash(cert);
                if (!own) {
                    return std::unexpected(own.error());
                }
                hash = own->hash;
            }
            // Tested before the token is used, because the signature is verified with this key
            // afterwards.
            EVP_PKEY* key = X509_get0_pubkey(cert);
            if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
                return fail(kESKeyNotRSA);
            }
            Bytes digest = esDigest(hash, data);
            auto signature = signer.Sign(digest);
            if (!signature) {
                return std::unexpected(signature.error());
            }
            // Verifies over the same digest the token signed. A token whose private key does not
            // belong to the certificate fails here instead of producing a reply that looks
            // successful.
            if (auto verified = verifyDigestSignature(key, digest, *signature); !verified) {
                return std::unexpected(verified.error());
            }
            result = base64Encode(*signature);
        }
        out += item.separator;
        out += result;
    }
    if (out.empty()) {
        return fail(kESNothingSigned);
    }
    return out;
}

const ESignerHooks& defaultESignerHooks() {
    // Built on first use, by one thread even if several arrive together, and the returned
    // reference stays valid until exit.
    static const ESignerHooks hooks{
        .enumerate = listVNPTIdentities,
        .choose = [](const std::vector<vnptIdentity>& list) { return chooseVNPTIdentity(list); },
        .promptPINAndSign = promptPINAndSign,
        .signPDF =
            [](const Bytes& pdf, X509* cert, InvoiceSigner& signer) {
                PDFOptions options;
                options.Page = 1;
                return signPDFWithOptions(pdf, cert, signer, options);
            },
        .now = [] { return std::chrono::system_clock::now(); },
    };
    return hooks;
}

// A file, when given, takes the place of BASE64_VALUE and esPlan is not run; pdf matters only
// together with a file. The file must stay alive until this returns, because a PDF is read again
// after the PIN is typed.
Json handleESignerRequest(const Json& request, TokenService& svc, const Bytes* file, bool pdf,
                          const ESignerHooks& hooks) {
    const std::string code = esCode(request);
    // Answered before any listing, so it works without a token.
    if (code == "CHECK_VERSION") {
        return toJsonObject(
            {{"CODE", code}, {"SUCCESS", "TRUE"}, {"RESULT", "SUCC"}, {"IS_UPDATE", "N"}});
    }

    // Malformed input is refused here, before any token is listed.
    const bool query = isCertificateQuery(code);
    std::vector<esItem> items;
    if (file != nullptr) {
        if (pdf) {
            // A PDF the helper could not read, or could not sign for its
            // size, is refused before the PIN window.
            std::string_view bytes(reinterpret_cast<const char*>(file->data()), file->size());
            if (auto readable = checkPDFBeforeSigning(bytes); !readable) {
                return refusedBeforePIN(code, readable.error());
            }
        }
        // The empty path sends a file that is not a PDF to the digest branch of esSignItems. For a
        // PDF, the item serves only the document count in the purpose text; signing reads the file
        // itself.
        items.push_back(esItem{*file, "", ""});
    } else if (!query) {
        auto planned = esPlan(request);
        if (!planned) {
            return esFailure(code, planned.error().text());
        }
        items = std::move(*planned);
    }

    auto listed = hooks.enumerate(svc);
    if (!listed) {
        return esFailure(code, listed.error().text());
    }
    // One reading of the clock judges all candidates alike. Signing reads it again, since the PIN
    // prompt may have taken long.
    const TimePoint now = hooks.now();
    std::vector<vnptIdentity> candidates;
    for (vnptIdentity& identity : *listed) {
        // A certificate that cannot be parsed is dropped like one that fails the checks. Kept
        // identities are moved out of the list, which is not used afterwards.
        X509Ptr cert = parseCertificateDer(identity.cert.Raw);
        if (cert && esCheckCertificate(request, cert.get(), now)) {
            candidates.push_back(std::move(identity));
        }
    }
    if (candidates.empty()) {
        return esFailure(code, kESNoCertificate);
    }
    size_t index = 0;
    // A sole candidate is taken without asking. The index counts candidates, not listed
    // identities: if the first of three was filtered out, index 0 means the second.
    if (candidates.size() > 1) {
        auto chosen = hooks.choose(candidates);
        if (!chosen) {
            return esFailure(code, chosen.error().text());
        }
        // Two candidates allow 0 and 1; other numbers end the request with kESChoiceCancelled.
        if (*chosen < 0 || static_cast<uint64_t>(*chosen) >= candidates.size()) {
            return esFailure(code, kESChoiceCancelled);
        }
        index = static_cast<size_t>(*chosen);
    }
    const vnptIdentity& identity = candidates[index];
    // The certificate parsed in the filter loop lived for one turn only, so the chosen one is
    // parsed again from the same bytes.
    X509Ptr cert = parseCertificateDer(identity.cert.Raw);

    // Filled in as a success ahead of signing, but returned only on the success paths; failures
    // build their own reply. CERT_CHAIN is a DER SEQUENCE holding just this one certificate.
    Reply reply{{"CODE", code},
                {"SUCCESS", "TRUE"},
                {"CERT", base64Encode(identity.cert.Raw)},
                {"CERT_CHAIN", base64Encode(der::tlv(der::kSequence, identity.cert.Raw))},
                {"PIN_CODE", ""}};
    if (query) {
        reply["STATUS"] = true;
        reply["HEX_SERIAL"] = certificateSerialHex(cert.get());
        reply["CERT_SUBJECT"] = nameRfc2253(X509_get_subject_name(cert.get()));
        reply["CERT_ISSUER"] = nameRfc2253(X509_get_issuer_name(cert.get()));
        reply["NGAY_HLUC"] = utcDayMonthYear(X509_get0_notBefore(cert.get()));
        reply["NGAY_HHAN"] = utcDayMonthYear(X509_get0_notAfter(cert.get()));
        return toJsonObject(reply);
    }

    if (auto hashable = checkOwnHash(code, items, pdf && file != nullptr, cert.get()); !hashable) {
        return refusedBeforePIN(code, hashable.error());
    }

    // Three items under NTDT_CER_002 give "Thuế điện tử · NTDT_CER_002 · 3 tài liệu".
    std::string purpose = strformat("Thuế điện tử · %s · %zu tài liệu", code.c_str(), items.size());
    if (code == "NTDT_CER_001" && !items.empty() &&
        items.front().path.find("LAY_LAI_MAT_KHAU") != std::string::npos) {
        purpose = "Thuế điện tử · Xác nhận lấy lại mật khẩu đăng ký";
    }

    std::string content;
    // Taken before the prompt, so that sign can find the same identity in a new list, where its
    // position may differ.
    const std::string chosenID = fileIdentityID(identity);
    // May run more than once, as each PIN typed is a new attempt. content is set only on success,
    // so a failed attempt leaves nothing in it. The captures are references to locals, so the run
    // must end before this function returns.
    auto sign = [&](const std::string& pin) -> Status {
        // The tokens may have changed while the user typed the PIN.
        auto again = hooks.enumerate(svc);
        if (!again) {
            return std::unexpected(again.error());
        }
        // Points into again and is valid only while that list lives, so it must not leave this
        // lambda.
        const vnptIdentity* current = nullptr;
        for (const vnptIdentity& listedAgain : *again) {
            if (fileIdentityID(listedAgain) == chosenID) {
                current = &listedAgain;
                break;
            }
        }
        if (current == nullptr) {
            return fail(kESIdentityChanged);
        }
        setSignPhase(kSignPhaseSigning, kSignMessageSigningTax);
        // The signer is built from the entry just listed, not from the copy made before the
        // prompt, while the certificate stays the one the user chose. Failing to get a signer is
        // reported like a vanished identity.
        auto signer = signerForIdentity(*current, pin, cert.get());
        if (!signer) {
            return fail(kESIdentityChanged);
        }
        if (pdf && file != nullptr) {
            auto signedPdf = hooks.signPDF(*file, cert.get(), *signer);
            if (!signedPdf) {
                return std::unexpected(signedPdf.error());
            }
            content = base64Encode(*signedPdf);
            return {};
        }
        auto joined = esSignItems(code, items, cert.get(), *signer, hooks.now());
        if (!joined) {
            return std::unexpected(joined.error());
        }
        content = std::move(*joined);
        return {};
    };
    // Returns when the run is over, so content is final here. The certificate's subject fills the
    // company argument, and TIN_VALID, or "" without one, the tax code.
    Status signedRun = hooks.promptPINAndSign(identity.cert.Subject, esField(request, "TIN_VALID"),
                                              purpose, identity.mode, sign);
    if (!signedRun) {
        return esFailure(code, signedRun.error().text());
    }
    reply["SIGNED_CONTENT"] = content;
    // File replies repeat the result under a second key: SIGNED_PDF for a PDF, with SIGNATURE left
    // empty, and SIGNATURE for other files.
    if (file != nullptr) {
        if (pdf) {
            reply["SIGNATURE"] = "";
            reply["SIGNED_PDF"] = content;
        } else {
            reply["SIGNATURE"] = content;
        }
    }
    return toJsonObject(reply);
}

}  // namespace quilla
