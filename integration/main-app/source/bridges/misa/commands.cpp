/*
 * Answers JSON commands that ask for certificate details or a signature, and turns X.509 names
 * into the exact text those replies carry. handleMISACommandMac reads the action, finds a handler
 * in a fixed table and passes it the session id and callback names, which go back to the caller
 * through buildMISAResponse. The certificate handlers first call getActiveCertificatesMac, which
 * narrows the listed identities to one token, and then describe its first certificate or the whole
 * set. Name text is built from a flat attribute list made by nameAttributes, which the tax code,
 * city and nation lookups also use. No state is kept between commands except the action table,
 * built on first use.
 */
#include "bridges/misa/commands.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <map>
#include <string_view>

#include "bridges/common/pin_prompt.hpp"
#include "bridges/misa/config.hpp"
#include "bridges/misa/signing.hpp"
#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/x509_fields.hpp"
#include "token/remote_token.hpp"
#include "token/signing_identities.hpp"

namespace quilla {

namespace {

constexpr const char* kNoCertificate = "Không tìm thấy USB Token hoặc chứng thư số.";
constexpr const char* kBadCertificate = "Lỗi phân tích chứng thư số.";
constexpr const char* kUnsupportedPrefix = "Lệnh MISA chưa hỗ trợ: ";
constexpr const char* kDocumentRefused =
    "Chưa hỗ trợ định dạng lệnh ký tài liệu MISA này; có thể ký PDF trong ứng dụng";
constexpr const char* kVerifyRefused = "Chưa hỗ trợ xác minh chữ ký qua lệnh MISA này";

constexpr const char* kDefaultBudgetCode = "0398765412";
constexpr const char* kDefaultCity = "Hà Nội";
constexpr const char* kDefaultNation = "VN";
constexpr const char* kDefaultName = "CÔNG TY TNHH QUILLA";
constexpr const char* kDefaultIssuer = "O-RU SHA-256";

// A request value read as text: anything but a JSON string counts as empty.
std::string textOf(const Json& request, std::string_view key) {
    // A request that is not an object yields empty text for any key, so the dispatcher ends in its
    // unsupported-action reply instead of throwing.
    if (!request.is_object()) {
        return "";
    }
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) {
        return "";
    }
    return it->get<std::string>();
}

// One attribute of a distinguished name.
struct NameAttribute {
    // Stays NID_undef for a type OpenSSL has no number for; such an attribute can then only be
    // written by its dotted identifier.
    int nid = NID_undef;
    std::string oid;      // dotted
    bool isText = false;  // a string type, readable as text
    std::string text;     // UTF-8, for text values
    int type = 0;         // the value's ASN.1 universal tag
    Bytes content;        // the value's content octets
};

// Decides between two spellings: these types are converted to UTF-8 and can appear as readable
// text, while other types are kept only as raw octets and are written in hex.
bool isStringType(int type) {
    switch (type) {
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_UTF8STRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_UNIVERSALSTRING:
            return true;
        default:
            return false;
    }
}

// Flattens a name into its attributes in encoded order, copying text and octets so that the result
// does not depend on the lifetime of the name. The grouping of several attributes into one
// relative name is not kept. A null name gives an empty list.
std::vector<NameAttribute> nameAttributes(const X509_NAME* name) {
    std::vector<NameAttribute> out;
    if (name == nullptr) {
        return out;
    }
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        NameAttribute a;
        a.nid = OBJ_obj2nid(obj);
        char buf[256];
        int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
        // OBJ_obj2txt returns the full length even when the buffer was too small, so the length is
        // capped at the 255 characters actually stored. A result of zero or less gives an empty
        // identifier.
        a.oid = n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1))
                      : std::string();
        a.type = ASN1_STRING_type(data);
        const unsigned char* bytes = ASN1_STRING_get0_data(data);
        a.content.assign(bytes, bytes + ASN1_STRING_length(data));
        a.isText = isStringType(a.type);
        if (a.isText) {
            a.text = asn1StringUtf8(data);
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The nine types that have a name in the text, in the order they are written.
struct NamedType {
    int nid;
    const char* label;
    bool lastOnly;  // only the last value counts
};
// The order of the rows is the order of the output, so moving a row changes the text of existing
// certificates. With lastOnly, two CN values a and b give "CN=b"; without it, two OU values give
// "OU=a+OU=b".
constexpr NamedType kNamedTypes[] = {
    {NID_serialNumber, "SERIALNUMBER", true},
    {NID_commonName, "CN", true},
    {NID_organizationalUnitName, "OU", false},
    {NID_organizationName, "O", false},
    {NID_postalCode, "POSTALCODE", false},
    {NID_streetAddress, "STREET", false},
    {NID_localityName, "L", false},
    {NID_stateOrProvinceName, "ST", false},
    {NID_countryName, "C", false},
};

bool isNamedType(int nid) {
    for (const auto& t : kNamedTypes) {
        if (t.nid == nid) {
            return true;
        }
    }
    return false;
}

std::string escapeNameValue(std::string_view v) {
    std::string out;
    out.reserve(v.size() + 4);
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        bool escape = false;
        switch (c) {
            case ',':
            case '+':
            case '"':
            case '\\':
            case '<':
            case '>':
            case ';':
                escape = true;
                break;
            case ' ':
                escape = i == 0 || i == v.size() - 1;
                break;
            case '#':
                escape = i == 0;
                break;
            default:
                break;
        }
        if (escape) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Appends a length in the shortest DER form. Below 128 it is a single byte; above that, a byte of
// 0x80 plus the number of length bytes comes first, then the length with its high byte first. So
// 127 gives 7F, 128 gives 81 80 and 300 gives 82 01 2C.
void appendDerLength(Bytes& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
        return;
    }
    Bytes digits;
    for (size_t l = len; l > 0; l >>= 8) {
        digits.insert(digits.begin(), static_cast<uint8_t>(l & 0xFF));
    }
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// The PrintableString character set. It lacks '@', '&', '*' and '_', among others, so one of these
// in a value is enough to make valueDer choose UTF8String.
bool printableChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '=' || c == '?';
}

// The DER of an attribute's value as the text writes it: a text value as a
// PrintableString when every character allows it, else as a UTF8String; any
// other value with its own tag and content.
Bytes valueDer(const NameAttribute& a) {
    Bytes out;
    // The string type used in the certificate is not preserved, only the text. "VN" gives 13 02 56
    // 4E whatever its original type was, and "a@b" stored as an IA5String gives 0C 03 61 40 62.
    // Empty text counts as printable and gives 13 00.
    if (a.isText) {
        bool printable = true;
        for (char c : a.text) {
            printable = printable && printableChar(static_cast<unsigned char>(c));
        }
        out.push_back(printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING);
        appendDerLength(out, a.text.size());
        out.insert(out.end(), a.text.begin(), a.text.end());
        return out;
    }
    out.push_back(static_cast<uint8_t>(a.type & 0x1F));
    appendDerLength(out, a.content.size());
    out.insert(out.end(), a.content.begin(), a.content.end());
    return out;
}

// Takes the first text value of a type, unlike misaCommonName, which takes the last. An empty
// first value is returned as it is; later ones are not tried.
std::string firstOf(const std::vector<NameAttribute>& attrs, int nid) {
    for (const auto& a : attrs) {
        if (a.nid == nid && a.isText) {
            return a.text;
        }
    }
    return "";
}

}  // namespace

// A string payload goes into the reply unchanged, a null one becomes empty text, and anything else
// is serialised first. An object or array therefore arrives as JSON text inside a string, which
// the receiver has to parse a second time. The same text is sent under both data and data_info.
Json buildMISAResponse(bool status, const std::string& code, const std::string& message,
                       const Json& payload, const std::string& jsCallBackFn,
                       const std::string& jsObject, const std::string& sessionId) {
    std::string data;
    if (payload.is_string()) {
        data = payload.get<std::string>();
    } else if (!payload.is_null()) {
        data = writeJsonCompact(sortedKeys(payload));
    }
    // Keys in ascending byte order.
    Json reply = Json::object();
    reply["code"] = code;
    reply["data"] = data;
    reply["data_info"] = data;
    reply["jsCallBackFn"] = jsCallBackFn;
    reply["jsObject"] = jsObject;
    reply["message"] = message;
    reply["sessionId"] = sessionId;
    reply["status"] = status;
    return reply;
}

// Lets the first listed identity choose the token and keeps only the certificates that share its
// slot, local and remote access. The slot and access objects returned therefore apply to each
// certificate in the set. A failed listing and an empty one both return the default set, so
// callers cannot tell them apart.
MISAActiveSet getActiveCertificatesMac(TokenService& svc) {
    MISAActiveSet set;
    auto identities = listVNPTIdentities(svc);
    if (!identities || identities->empty()) {
        return set;
    }
    const vnptIdentity& first = identities->front();
    std::shared_ptr<TokenAccess> firstRemote = first.remote;
    for (const auto& id : *identities) {
        std::shared_ptr<TokenAccess> remote = id.remote;
        // The slot number alone is not enough, since different access objects can use the same
        // number. The first identity matches itself, so from here on the set holds at least one
        // certificate.
        if (id.slot == first.slot && id.local == first.local && remote == firstRemote) {
            set.certificates.push_back(id.cert);
        }
    }
    set.local = first.local;
    set.remote = firstRemote;
    set.slot = first.slot;
    return set;
}

// Builds the text in two passes: the named types in table order, then the remaining attributes by
// dotted identifier. A subject encoded as C=VN, O=Ab, CN=An plus an attribute 1.2.3 with the text
// "MST:01" becomes "CN=An,O=Ab,C=VN,1.2.3=#13064d53543a3031". Encoded order matters only among
// values of one type and in the second pass.
std::string misaNameText(const X509_NAME* name) {
    std::vector<NameAttribute> attrs = nameAttributes(name);
    std::vector<std::string> parts;
    for (const auto& type : kNamedTypes) {
        std::vector<const NameAttribute*> values;
        for (const auto& a : attrs) {
            if (a.nid == type.nid && a.isText) {
                values.push_back(&a);
            }
        }
        if (values.empty()) {
            continue;
        }
        if (type.lastOnly) {
            const NameAttribute* last = values.back();
            // An empty last value drops the type altogether, even when an earlier value had text.
            // Types without lastOnly keep empty values and write, for example, "OU=".
            if (last->text.empty()) {
                continue;
            }
            values = {last};
        }
        std::string part;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                part += '+';
            }
            part += type.label;
            part += '=';
            part += escapeNameValue(values[i]->text);
        }
        parts.push_back(std::move(part));
    }
    // The unnamed types are walked backwards, so the one encoded last is written first.
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        if (isNamedType(it->nid)) {
            continue;
        }
        // The '#' marks the value as hex of its DER encoding, which is why escapeNameValue escapes
        // a leading '#' in ordinary text.
        parts.push_back(it->oid + "=#" + hexLower(valueDer(*it)));
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += parts[i];
    }
    return out;
}

// Takes the last common name, in line with the CN row of kNamedTypes, and returns empty text when
// there is none.
std::string misaCommonName(const X509_NAME* name) {
    auto names = nameValues(name, NID_commonName);
    return names.empty() ? std::string() : names.back();
}

// Looks for the marker in text attributes of any type, not just one identifier, and is
// case-sensitive. If several attributes contain it, the last one wins, even when nothing follows
// its marker. Without a match the result is empty.
std::string misaTaxCode(const X509_NAME* subject) {
    std::string found;
    for (const auto& a : nameAttributes(subject)) {
        if (!a.isText) {
            continue;
        }
        size_t at = a.text.find("MST:");
        if (at == std::string::npos) {
            continue;
        }
        std::string_view rest = std::string_view(a.text).substr(at + 4);
        // Cuts at a second marker in the same value: "MST:0101 MST:02" leaves "0101 " here and
        // "0101" after trimming. When there is no second marker, find returns npos and substr
        // keeps the whole rest.
        rest = rest.substr(0, rest.find("MST:"));
        found = std::string(trimUnicodeSpace(rest));
    }
    return found;
}

std::string misaLocalDateTime(Seconds t) {
    return localTimeText(t, "%Y-%m-%d %H:%M:%S");
}

Json misaSystemInfo() {
    Json info = Json::object();
    info["OS"] = kMISASystemOS;
    info["ProductName"] = kMISAProductName;
    info["Version"] = kMISAVersion;
    return info;
}

// Starts from the fields already held in info and replaces them with values derived from the DER
// when it parses. A certificate that cannot be parsed still yields an object, with the stored
// names and serial but empty dates. CAName repeats Issuer, and SubjectName repeats Subject.
Json misaCertificateObject(const CertificateInfo& info) {
    std::string serial = info.SerialNumber, issuer = info.Issuer, subject = info.Subject;
    std::string from, to;
    if (X509Ptr cert = parseCertificateDer(info.Raw)) {
        serial = certificateSerialHex(cert.get());
        issuer = misaNameText(X509_get_issuer_name(cert.get()));
        subject = misaNameText(X509_get_subject_name(cert.get()));
        auto nb = asn1TimePoint(X509_get0_notBefore(cert.get()));
        auto na = asn1TimePoint(X509_get0_notAfter(cert.get()));
        // A date that cannot be converted becomes empty text and does not affect the other fields.
        from = nb ? misaLocalDateTime(*nb) : "";
        to = na ? misaLocalDateTime(*na) : "";
    }
    Json obj = Json::object();  // keys in byte order
    obj["CAName"] = issuer;
    obj["FromDate"] = from;
    obj["HasPrivateKey"] = true;
    obj["Issuer"] = issuer;
    obj["RawCertificate"] = base64Encode(info.Raw);
    obj["SerialNumber"] = serial;
    obj["Subject"] = subject;
    obj["SubjectName"] = subject;
    obj["ToDate"] = to;
    return obj;
}

// Unlike misaCertificateObject, this needs a certificate that parses and fails otherwise, because
// nearly all its fields are read from the subject or issuer. The serial number is the exception
// and is copied from info.
Result<Json> misaCertificateInfoObject(const CertificateInfo& info) {
    X509Ptr cert = parseCertificateDer(info.Raw);
    if (!cert) {
        return fail("x509: malformed certificate");
    }
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    std::vector<NameAttribute> attrs = nameAttributes(subject);
    std::string budget = misaTaxCode(subject);
    std::string city = firstOf(attrs, NID_localityName);
    std::string nation = firstOf(attrs, NID_countryName);
    std::string name = misaCommonName(subject);
    std::string issuer = misaCommonName(X509_get_issuer_name(cert.get()));
    Json obj = Json::object();  // keys in byte order
    // Empty lookups are replaced by the constants above, so these keys are not sent empty. Detail
    // and SerialNumber have no such fallback. City and nation come from the first matching
    // attribute, the common names from the last.
    obj["BudgetCode"] = budget.empty() ? kDefaultBudgetCode : budget;
    obj["City"] = city.empty() ? kDefaultCity : city;
    obj["Detail"] = misaNameText(subject);
    obj["Issuer"] = issuer.empty() ? kDefaultIssuer : issuer;
    obj["Name"] = name.empty() ? kDefaultName : name;
    obj["Nation"] = nation.empty() ? kDefaultNation : nation;
    obj["SerialNumber"] = info.SerialNumber;
    return obj;
}

// Describes only the first certificate of the active token. With no certificate it shows the alert
// before returning the refusal, so the user is told on screen as well as the caller.
Json handleMISAGetSingleCertMac(const Json&, const std::string& sessionId,
                                const std::string& jsCallBackFn, const std::string& jsObject,
                                TokenService& svc) {
    MISAActiveSet set = getActiveCertificatesMac(svc);
    if (set.empty()) {
        showNoCertificateAlertMac("lấy thông tin chứng thư số MISA");
        return buildMISAResponse(false, kMISACodeRefused, kNoCertificate, "", jsCallBackFn,
                                 jsObject, sessionId);
    }
    return buildMISAResponse(true, kMISACodeSuccess, "Success",
                             misaCertificateObject(set.certificates.front()), jsCallBackFn,
                             jsObject, sessionId);
}

Json handleMISAGetCertListMac(const Json&, const std::string& sessionId,
                              const std::string& jsCallBackFn, const std::string& jsObject,
                              TokenService& svc) {
    MISAActiveSet set = getActiveCertificatesMac(svc);
    if (set.empty()) {
        showNoCertificateAlertMac("lấy danh sách chứng thư số MISA");
        // The refusal carries the text "[]" as its data, so a caller that parses data as a list
        // gets an empty one instead of failing on empty text.
        return buildMISAResponse(false, kMISACodeRefused, kNoCertificate, "[]", jsCallBackFn,
                                 jsObject, sessionId);
    }
    Json list = Json::array();
    for (const auto& c : set.certificates) {
        list.push_back(misaCertificateObject(c));
    }
    return buildMISAResponse(true, kMISACodeSuccess, "Success", list, jsCallBackFn, jsObject,
                             sessionId);
}

// Has two distinct failures: no certificate gives kMISACodeRefused with an alert, while a
// certificate that does not parse gives kMISACodeCancelled without one.
Json handleMISAGetCertificateInfoMac(const Json&, const std::string& sessionId,
                                     const std::string& jsCallBackFn, const std::string& jsObject,
                                     TokenService& svc) {
    MISAActiveSet set = getActiveCertificatesMac(svc);
    if (set.empty()) {
        showNoCertificateAlertMac("lấy thông tin chứng thư số");
        return buildMISAResponse(false, kMISACodeRefused, kNoCertificate, "", jsCallBackFn,
                                 jsObject, sessionId);
    }
    auto info = misaCertificateInfoObject(set.certificates.front());
    if (!info) {
        return buildMISAResponse(false, kMISACodeCancelled, kBadCertificate, "", jsCallBackFn,
                                 jsObject, sessionId);
    }
    return buildMISAResponse(true, kMISACodeSuccess, "Success", *info, jsCallBackFn, jsObject,
                             sessionId);
}

namespace {

using ActionHandler = Json (*)(const Json&, const std::string&, const std::string&,
                               const std::string&, TokenService&);

Json replySystemInfo(const Json&, const std::string& sessionId, const std::string& cb,
                     const std::string& obj, TokenService&) {
    return buildMISAResponse(true, kMISACodeSuccess, "Success", misaSystemInfo(), cb, obj,
                             sessionId);
}

// The payload is a string, so data holds the bare version text with no JSON quotes.
// replySystemInfo, by contrast, sends an object as JSON text that has to be parsed.
Json replyRawVersion(const Json&, const std::string& sessionId, const std::string& cb,
                     const std::string& obj, TokenService&) {
    return buildMISAResponse(true, kMISACodeSuccess, "Success", std::string(kMISAVersion), cb, obj,
                             sessionId);
}

Json replyVersionNumber(const Json&, const std::string& sessionId, const std::string& cb,
                        const std::string& obj, TokenService&) {
    return buildMISAResponse(true, kMISACodeSuccess, "Success", std::string(kMISAVersionNumber), cb,
                             obj, sessionId);
}

// Answers without touching the token or reading the request, so a caller gets a definite refusal
// with its session id and callback names instead of the unsupported-action text.
Json refuseDocument(const Json&, const std::string& sessionId, const std::string& cb,
                    const std::string& obj, TokenService&) {
    return buildMISAResponse(false, kMISACodeRefused, kDocumentRefused, "", cb, obj, sessionId);
}

Json refuseVerification(const Json&, const std::string& sessionId, const std::string& cb,
                        const std::string& obj, TokenService&) {
    return buildMISAResponse(false, kMISACodeRefused, kVerifyRefused, "", cb, obj, sessionId);
}

// Built once, on the first call, and only read afterwards. Keys must be lower case, because the
// dispatcher lowers the action before the lookup and a key with a capital would never match.
// Assigning a key twice silently keeps the later handler.
const std::map<std::string, ActionHandler, std::less<>>& actionTable() {
    static const std::map<std::string, ActionHandler, std::less<>> table = [] {
        std::map<std::string, ActionHandler, std::less<>> t;
        for (const char* a :
             {"getcert", "getcertinfo", "choosecertificate", "getallcertificates"}) {
            t[a] = handleMISAGetSingleCertMac;
        }
        // Spelling matters here: "getcertinfo" above returns one certificate, "getcertinfor"
        // returns the list, and "getcertificateinfo" below returns the subject details.
        for (const char* a : {"getcertinfor", "getcertinfonew", "getallcertificatesv2",
                              "getallmisacertificate", "getallcertificatesforivan"}) {
            t[a] = handleMISAGetCertListMac;
        }
        t["getcertificateinfo"] = handleMISAGetCertificateInfoMac;
        for (const char* a : {"signxml", "signxmlbuyer", "signreportxml", "signxmlforhrm",
                              "signxmlforivan", "signxmlforintegrated", "signinvoiceelectronic",
                              "signxmlinvoiceusinginfor", "signinvoiceregistrationxml"}) {
            t[a] = handleMISASignXMLMac;
        }
        t["signhash"] = handleMISASignHashMac;
        for (const char* a : {"getsysinfo", "getsysinfor", "getversion"}) {
            t[a] = replySystemInfo;
        }
        t["getrawversion"] = replyRawVersion;
        t["getversionnumber"] = replyVersionNumber;
        for (const char* a : {"signpdf", "wssignpdf", "signoffice", "signelectricity"}) {
            t[a] = refuseDocument;
        }
        for (const char* a : {"checksignxml", "existsignature", "checkcompanysigned"}) {
            t[a] = refuseVerification;
        }
        return t;
    }();
    return table;
}

}  // namespace

// Reads the common fields, then hands over to the handler. The capitalised spellings of action and
// session id are tried only when the first spelling is missing, empty or not a string; the
// callback fields have a single spelling.
Json handleMISACommandMac(const Json& request, TokenService& svc) {
    std::string action = textOf(request, "action");
    if (action.empty()) {
        action = textOf(request, "Action");
    }
    std::string sessionId = textOf(request, "sessionId");
    if (sessionId.empty()) {
        sessionId = textOf(request, "SessionId");
    }
    std::string callback = textOf(request, "jsCallBackFn");
    std::string object = textOf(request, "jsObject");
    logf("[MISA-ACTION] 🎯 Action: %s (Callback: %s, Object: %s)", quoteForLog(action).c_str(),
         quoteForLog(callback).c_str(), quoteForLog(object).c_str());

    const auto& table = actionTable();
    // Only the lookup uses the lowered form, so "SignXML" and "signxml" reach the same handler
    // while the refusal below repeats the action as it was sent. An empty action matches no key
    // and is refused there too.
    auto it = table.find(toLowerAscii(action));
    if (it == table.end()) {
        return buildMISAResponse(false, kMISACodeRefused, kUnsupportedPrefix + action, "", callback,
                                 object, sessionId);
    }
    return it->second(request, sessionId, callback, object, svc);
}

}  // namespace quilla
