#include "bridges/sinvoice/commands.hpp"

#include <openssl/x509.h>

#include <array>
#include <chrono>

#include "bridges/common/pin_prompt.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/trace.hpp"
#include "support/x509_fields.hpp"
#include "token/globals.hpp"
#include "token/reader.hpp"
#include "token/remote_token.hpp"

namespace quilla {

std::mutex sinvoiceInteraction;

namespace {

// The request's keys in lower case, in the order of sinvoiceRequest's fields.
constexpr std::array<std::string_view, 5> kRequestKeys = {"token", "type", "datasign",
                                                          "serialtocheck", "messagecode"};

std::string* requestField(sinvoiceRequest& r, size_t index) {
    switch (index) {
        case 0:
            return &r.token;
        case 1:
            return &r.type;
        case 2:
            return &r.dataSign;
        case 3:
            return &r.serialToCheck;
        default:
            return &r.messageCode;
    }
}

// Reads a request without building a document: only the top object's five
// keys are kept, everything nested under other keys is passed over.
class RequestReader final : public nlohmann::json_sax<Json> {
  public:
    explicit RequestReader(sinvoiceRequest& out) : out_(out) {}

    const std::string& fault() const { return fault_; }

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr, false); }
    bool number_integer(number_integer_t) override { return value(nullptr, false); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr, false); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr, false); }
    bool string(string_t& v) override { return value(&v); }
    bool binary(binary_t&) override { return value(nullptr, false); }

    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            return refuse("the message is not a JSON object");
        }
        return open();
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ != 1) {
            return true;
        }
        field_ = -1;
        std::string lower = toLowerAscii(k);
        for (size_t i = 0; i < kRequestKeys.size(); ++i) {
            if (lower == kRequestKeys[i]) {
                if (seen_[i]) {
                    return refuse("the key " + std::string(kRequestKeys[i]) +
                                  " appears more than once");
                }
                seen_[i] = true;
                field_ = static_cast<int>(i);
            }
        }
        return true;
    }

    // The reader reports the text's own faults.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A scalar; `text` is set for a string, `isNull` false for any other non-text.
    bool value(string_t* text, bool isNull = true) {
        if (depth_ == 0) {
            return refuse("the message is not a JSON object");
        }
        if (depth_ == 1 && field_ >= 0) {
            if (text != nullptr) {
                *requestField(out_, static_cast<size_t>(field_)) = std::move(*text);
            } else if (!isNull) {
                return refuse("the value of " + std::string(kRequestKeys[size_t(field_)]) +
                              " is not a text");
            }
        }
        return true;
    }
    bool open() {
        if (depth_ == 1 && field_ >= 0) {
            return refuse("the value of " + std::string(kRequestKeys[size_t(field_)]) +
                          " is not a text");
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool refuse(std::string why) {
        if (fault_.empty()) {
            fault_ = std::move(why);
        }
        return false;
    }

    sinvoiceRequest& out_;
    size_t depth_ = 0;
    int field_ = -1;
    std::array<bool, 5> seen_{};
    std::string fault_;
};

Json optionalText(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string joinBlank(const std::vector<std::string>& parts) {
    size_t size = parts.empty() ? 0 : parts.size() - 1;
    for (const auto& p : parts) {
        size += p.size();
    }
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += parts[i];
    }
    return out;
}

// Whether the certificate's validity holds `now`, both ends included.
bool validAt(X509* cert, TimePoint now) {
    auto notBefore = asn1TimePoint(X509_get0_notBefore(cert));
    auto notAfter = asn1TimePoint(X509_get0_notAfter(cert));
    return notBefore && notAfter && wholeSeconds(now) >= *notBefore &&
           wholeSeconds(now) <= *notAfter;
}

}  // namespace

Status parseSinvoiceRequest(std::string_view message, sinvoiceRequest& out) {
    RequestReader reader(out);
    if (auto read = readJson(message, reader); !read) {
        return fail(reader.fault().empty() ? read.error().text() : reader.fault());
    }
    return {};
}

sinvoiceResponse sinvoiceAnswerMessage(std::string_view message, bool binary,
                                       sinvoiceSession& session, TokenService& svc,
                                       sinvoiceRequest& request) {
    if (binary || !parseSinvoiceRequest(message, request)) {
        return sinvoiceFailure(kSinvoiceInvalidRequest);
    }
    return session.handle(request, svc);
}

std::string sinvoiceResponseText(const sinvoiceResponse& response) {
    Json j = Json::object();
    j["certRaw"] = optionalText(response.certRaw);
    j["signValue"] = optionalText(response.signValue);
    j["serial"] = optionalText(response.serial);
    j["messageCode"] = optionalText(response.messageCode);
    return writeJson(j);
}

sinvoiceResponse sinvoiceFailure(std::string code) {
    sinvoiceResponse r;
    r.messageCode = std::move(code);
    return r;
}

Result<std::vector<Bytes>> decodeSinvoiceData(std::string_view text) {
    text = trimUnicodeSpace(text);
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t blank = text.find(' ', start);
        parts.push_back(text.substr(start, blank == text.npos ? text.npos : blank - start));
        if (parts.size() > kSinvoiceMaxItems) {
            return fail(kSinvoiceTooManyItems);
        }
        if (blank == text.npos) {
            break;
        }
        start = blank + 1;
    }
    std::vector<Bytes> items;
    items.reserve(parts.size());
    std::string joined;
    for (std::string_view part : parts) {
        if (part.find_first_of("\r\n") != part.npos) {
            joined.clear();
            for (char c : part) {
                if (c != '\r' && c != '\n') {
                    joined += c;
                }
            }
            part = joined;
        }
        auto item = base64Decode(part);
        if (!item || item->empty()) {
            return fail(kSinvoiceBadItems);
        }
        items.push_back(std::move(*item));
    }
    return items;
}

Result<sinvoiceResponse> sinvoiceCertificate(const vnptIdentity& identity) {
    X509Ptr cert = parseCertificateDer(identity.cert.Raw);
    if (!cert) {
        return fail("the certificate does not parse");
    }
    std::string serial = certificateSerialHex(cert.get());
    if (serial.empty()) {
        return fail("the certificate's serial number cannot be read");
    }
    auto issuerNames = nameValues(X509_get_issuer_name(cert.get()), NID_commonName);
    sinvoiceResponse r;
    r.certRaw = (issuerNames.empty() ? std::string() : issuerNames.back()) + "," +
                base64Encode(std::span<const uint8_t>(identity.cert.Raw));
    r.serial = std::move(serial);
    return r;
}

Result<std::vector<std::string>> signSinvoiceItems(const std::string& pin,
                                                   const std::vector<Bytes>& items,
                                                   const vnptIdentity& identity) {
    TokenAccess* reader = identity.local    ? identity.local.get()
                          : identity.remote ? static_cast<TokenAccess*>(identity.remote.get())
                                            : nullptr;
    if (reader == nullptr) {
        return fail(kSinvoiceNoReader);
    }
    // Every signature is checked against the certificate the user chose.
    X509Ptr cert = parseCertificateDer(identity.cert.Raw);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr) {
        return fail("token signature verification failed: the chosen certificate has no key");
    }
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Bytes& item : items) {
        Bytes digest = sha1(item);
        auto signature = reader->SignHash(identity.slot, pin, identity.cert.ID, digest);
        if (!signature) {
            return std::unexpected(signature.error());
        }
        if (signature->empty()) {
            return fail(kSinvoiceEmptySignature);
        }
        if (auto v = verifyDigestSignature(key, digest, *signature); !v) {
            return failWrap("token signature verification failed: %w", v.error());
        }
        out.push_back(base64Encode(std::span<const uint8_t>(*signature)));
    }
    return out;
}

Result<std::vector<std::string>> signSinvoiceBatch(const vnptIdentity& identity,
                                                   const std::vector<Bytes>& items,
                                                   const SinvoiceRecheck& recheck) {
    sinvoiceTrace("waiting for PIN");
    std::vector<std::string> kept;
    Status run = promptPINAndSign(
        identity.cert.Subject, "", strformat("S-Invoice Viettel: ký %zu mục", items.size()),
        identity.mode, [&](const std::string& pin) -> Status {
            sinvoiceTrace("PIN submitted; signing with selected middleware");
            // The PIN goes to the token only while the choice still stands.
            Result<std::vector<std::string>> signatures = std::vector<std::string>();
            if (recheck) {
                if (Status still = recheck(); !still) {
                    signatures = std::unexpected(still.error());
                }
            }
            if (signatures) {
                signatures = signSinvoiceItems(pin, items, identity);
            }
            kept = signatures ? std::move(*signatures) : std::vector<std::string>();
            sinvoiceTrace(std::string("middleware completed; success=") +
                          (signatures ? "true" : "false"));
            return signatures ? Status() : Status(std::unexpected(signatures.error()));
        });
    if (!run) {
        return std::unexpected(run.error());
    }
    return kept;
}

void sinvoiceTrace(std::string_view phase) {
    appendTrace("sinvoice.log", phase, TraceTime::WholeSeconds);
}

sinvoiceResponse sinvoiceSession::handle(const sinvoiceRequest& request, TokenService& svc) {
    if (request.token != "Token") {
        return sinvoiceFailure(kSinvoiceInvalidRequest);
    }
    const std::string& type = request.type;
    if (type == "finish") {
        selection.selected.reset();
        return {};
    }
    bool certificateRequest = type == "getCert" || type == "uploadCert";
    if (!certificateRequest && type != "sign") {
        return sinvoiceFailure(kSinvoiceUnsupported);
    }

    std::unique_lock interaction(sinvoiceInteraction, std::try_to_lock);
    if (!interaction.owns_lock()) {
        return sinvoiceFailure(kSinvoiceBusy);
    }
    // Declared after the lock: the flag goes down before the lock is released.
    SInvoiceSigningScope active;
    sinvoiceTrace("request " + type);

    std::vector<Bytes> items;
    if (!certificateRequest) {
        auto decoded = decodeSinvoiceData(request.dataSign);
        if (!decoded) {
            return sinvoiceFailure(kSinvoiceValueEmpty);
        }
        items = std::move(*decoded);
        if (request.serialToCheck.empty()) {
            return sinvoiceFailure(kSinvoiceInvalidCert);
        }
    }

    auto identity = selection.identity(svc, certificateRequest);
    if (!identity) {
        logf("[SINVOICE] %s: %s", type.c_str(), identity.error().text().c_str());
        return sinvoiceFailure(certificateRequest ? kSinvoiceNoToken : kSinvoiceInvalidCert);
    }
    auto certificate = sinvoiceCertificate(*identity);
    if (!certificate) {
        return sinvoiceFailure(kSinvoiceInvalidCert);
    }
    if (certificateRequest) {
        return *certificate;
    }

    if (toLowerAscii(trimUnicodeSpace(request.serialToCheck)) !=
        toLowerAscii(*certificate->serial)) {
        return sinvoiceFailure(kSinvoiceInvalidCert);
    }
    X509Ptr cert = parseCertificateDer(identity->cert.Raw);
    if (!cert || !validAt(cert.get(), std::chrono::system_clock::now())) {
        return sinvoiceFailure(kSinvoiceInvalidCert);
    }

    const vnptIdentity& chosen = *identity;
    SinvoiceRecheck recheck = [&]() -> Status {
        auto fresh = selection.identity(svc, false);
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        if (!sameVNPTIdentity(chosen, *fresh)) {
            return fail(kSinvoiceCertificateChanged);
        }
        return {};
    };
    Result<std::vector<std::string>> signatures =
        sign ? sign(chosen, items, recheck) : fail("no batch signer");
    if (!signatures || signatures->size() != items.size()) {
        return sinvoiceFailure(kSinvoiceSignError);
    }
    for (const std::string& s : *signatures) {
        if (s.empty()) {
            return sinvoiceFailure(kSinvoiceSignError);
        }
    }
    sinvoiceResponse reply = std::move(*certificate);
    reply.signValue = joinBlank(*signatures);
    return reply;
}

sinvoiceSession newSinvoiceSession() {
    sinvoiceSession s;
    s.selection.showList = true;  // enumerate and choose: the agent's own (vnptSession)
    s.sign = [](const vnptIdentity& identity, const std::vector<Bytes>& items,
                const SinvoiceRecheck& recheck) {
        return signSinvoiceBatch(identity, items, recheck);
    };
    return s;
}

}  // namespace quilla
