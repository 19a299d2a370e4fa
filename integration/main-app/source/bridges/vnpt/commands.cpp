// The VNPT-CA commands: request values, reply forms, the command table and
// every command but the signing ones (vnpt/signing.cpp).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "bridges/vnpt/commands.hpp"
#include "bridges/vnpt/signing.hpp"
#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

// A present value as text: strings unchanged, numbers in their shortest
// decimal form, true or false; null, arrays and objects give a text that
// matches no command.
std::string textForm(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get_ref<const std::string&>();
        case Json::value_t::number_integer:
            return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: {
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>());
            return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
        }
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::array:
            return "[array]";
        case Json::value_t::object:
            return "{object}";
        default:
            return "null";
    }
}

// "functionID": a number's integer part in decimal (exact, also for numbers
// far beyond 64 bits), a string unchanged, nothing for anything else.
std::string functionIDText(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get_ref<const std::string&>();
        case Json::value_t::number_integer:
            return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: {
            double whole = std::trunc(v.get<double>());
            if (!std::isfinite(whole)) {
                return "";
            }
            if (whole == 0) {
                return "0";  // never "-0"
            }
            // A double that holds an integer prints exactly with "%.0f".
            char buf[400];
            int n = std::snprintf(buf, sizeof buf, "%.0f", whole);
            return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, n) : "";
        }
        default:
            return "";
    }
}

// The first non-empty text form among `keys`.
std::string firstText(const Json& request, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = request.find(key);
        if (it != request.end()) {
            std::string t = textForm(*it);
            if (!t.empty()) {
                return t;
            }
        }
    }
    return "";
}

std::string withCallback(std::string text, const std::string& callback) {
    if (!callback.empty()) {
        text += "*";
        text += callback;
    }
    return text;
}

}  // namespace

vnptRequest readVNPTRequest(const Json& request) {
    vnptRequest r;
    if (!request.is_object()) {
        return r;
    }
    auto fid = request.find("functionID");
    if (fid != request.end()) {
        r.id = functionIDText(*fid);
    }
    if (r.id.empty()) {
        r.id = firstText(request, {"FUNC_ID", "action", "Action"});
    }
    r.callback = firstText(request, {"funcCallback", "FUNC_CALLBACK", "callback"});
    for (const char* key : {"FUNC_ARGS", "args"}) {
        auto it = request.find(key);
        if (it != request.end() && it->is_array()) {
            r.args = &*it;
            break;
        }
    }
    r.delimited = request.contains("functionID") || request.contains("funcCallback");
    return r;
}

std::string vnptReplyMessage(const vnptReply& reply) {
    return !reply.text.empty() ? reply.text : writeJsonCompact(reply.object);
}

vnptReply buildVNPTReply(const vnptRequest& request, int code, const std::string& payload,
                         const std::string& error) {
    vnptReply reply;
    if (request.delimited && request.id == "7") {
        reply.text = withCallback("1", request.callback);
        return reply;
    }
    Json object = Json::object();
    if (!request.delimited && !request.callback.empty()) {
        object["FUNC_CALLBACK"] = request.callback;
    }
    object["code"] = code;
    object["data"] = payload;
    object["error"] = error;
    if (request.delimited) {
        reply.text = withCallback(writeJsonCompact(object), request.callback);
    } else {
        reply.object = std::move(object);
    }
    return reply;
}

std::string vnptICTTime(Seconds t) {
    std::time_t tt = (t + std::chrono::hours(7)).time_since_epoch().count();
    struct tm tm {};
    gmtime_r(&tt, &tm);
    return strformat("%02d:%02d:%02d %02d/%02d/%04d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

Json vnptCertificateRecord(const CertificateInfo& cert) {
    auto parsed = certificateInfoFromDer(cert.Raw);
    std::map<std::string, Json> record;
    record["base64"] = base64Encode(cert.Raw);
    record["passport"] = nullptr;
    record["personalId"] = nullptr;
    record["taxNumber"] = "";
    if (parsed) {
        record["serial"] = parsed->SerialNumber;
        record["subjectCN"] = !parsed->Subject.empty() ? parsed->Subject : cert.Subject;
        record["issuerCN"] = !parsed->Issuer.empty() ? parsed->Issuer : cert.Issuer;
        record["notBefore"] = vnptICTTime(parsed->NotBefore);
        record["notAfter"] = vnptICTTime(parsed->NotAfter);
    } else {
        record["serial"] = cert.SerialNumber;
        record["subjectCN"] = cert.Subject;
        record["issuerCN"] = cert.Issuer;
        record["notBefore"] = "";
        record["notAfter"] = "";
    }
    return sortedObject(record);
}

namespace {

enum class Command {
    Certificate,
    PDF,
    Hash,
    XML,
    CMS,
    Version,
    TokenCheck,
    ClearPinCache,
    ShowList,
    Validation,
    Interface,
};

const std::map<std::string, Command>& commandTable() {
    static const std::map<std::string, Command> table = [] {
        std::map<std::string, Command> t;
        auto add = [&t](Command c, std::initializer_list<const char*> ids) {
            for (const char* id : ids) {
                t.emplace(id, c);
            }
        };
        add(Command::Certificate,
            {"0", "getcertinfo", "getcertificate", "getallcertificates", "getcertificate_sha1",
             "getcertinfoadvanced", "getcertinfobyserial", "getcertificate_sha256_2",
             "getallcertificatesbase64", "getcertificate_sha256_advanced"});
        add(Command::PDF, {"1", "signpdf"});
        add(Command::Hash, {"5", "signhash"});
        add(Command::XML, {"2", "signxml"});
        add(Command::CMS, {"10", "signcms", "signdata", "sinarrdata", "signarrdata", "signmulticms",
                           "signarrdataadvanced"});
        add(Command::Version, {"7", "getversion", "checkplugin", "get_version"});
        add(Command::TokenCheck, {"8", "checktoken"});
        add(Command::ClearPinCache, {"clearpincache"});
        add(Command::ShowList, {"37", "setoptionshowlist", "setshowcertlistdialog"});
        add(Command::Validation,
            {"checkcrl", "checkocsp", "checkcrlbase64", "checkvalidtime", "checkocspbase64",
             "validatecertificate", "checkvalidtimebase64", "validatecertificatebase64"});
        add(Command::Interface, {"setlanguage", "showcertificateviewer"});
        return t;
    }();
    return table;
}

vnptReply certificateCommand(vnptSession& session, const vnptRequest& request, TokenService& svc) {
    auto identity = session.identity(svc, true);
    if (!identity) {
        return buildVNPTReply(request, 0, "", identity.error().text());
    }
    Json record = vnptCertificateRecord(identity->cert);
    std::string recordText = writeJsonCompact(record);
    vnptReply reply;
    if (request.delimited) {
        reply.text = withCallback(recordText, request.callback);
        return reply;
    }
    const std::string& serial = record["serial"].get_ref<const std::string&>();
    Json object = Json::object();
    if (!request.callback.empty()) {
        object["FUNC_CALLBACK"] = request.callback;
    }
    object["code"] = 1;
    object["data"] = recordText;
    object["error"] = "";
    object["serial"] = serial;
    object["serialNumber"] = serial;
    object["serialNumbers"] = serial;
    reply.object = std::move(object);
    return reply;
}

}  // namespace

vnptReply handleCommand(vnptSession& session, const Json& requestObject, TokenService& svc,
                        const VNPTHooks& hooks) {
    vnptRequest request = readVNPTRequest(requestObject);
    logf("[VNPT-CMD] 🎯 Action: %s (callback=%s, isDelimited=%s, argsCount=%zu)",
         quoteForLog(request.id).c_str(), quoteForLog(request.callback).c_str(),
         request.delimited ? "true" : "false", request.argCount());

    auto found = commandTable().find(toLowerAscii(request.id));
    if (found == commandTable().end()) {
        logf("[VNPT-CMD] ❓ Action chưa nhận diện: %s", quoteForLog(request.id).c_str());
        return buildVNPTReply(request, 0, "", "Lệnh VNPT chưa hỗ trợ: " + request.id);
    }
    switch (found->second) {
        case Command::Certificate:
            return certificateCommand(session, request, svc);
        case Command::PDF:
        case Command::Hash:
            return vnptSignHashOrPDF(session, request, svc, hooks);
        case Command::XML:
            return vnptSignXML(session, request, svc, hooks);
        case Command::CMS:
            return vnptSignCMS(session, request, svc, hooks);
        case Command::Version:
            return buildVNPTReply(request, 1, kVNPTVersion, "");
        case Command::TokenCheck:
            if (hooks.tokenPresent(svc)) {
                return buildVNPTReply(request, 1, "Token is plugged in", "");
            }
            return buildVNPTReply(request, 0, "", "Không tìm thấy USB Token nào.");
        case Command::ClearPinCache:
            return buildVNPTReply(request, 1, "OK", "");
        case Command::ShowList: {
            auto on = parseVNPTShowList(request.args != nullptr ? *request.args : Json());
            if (!on) {
                return buildVNPTReply(request, 0, "", on.error().text());
            }
            session.showList = *on;
            return buildVNPTReply(request, 1, "", "Set option show list successfully");
        }
        case Command::Validation:
            return buildVNPTReply(request, 0, "",
                                  "Chưa hỗ trợ kiểm tra thời hạn/OCSP/CRL qua lệnh này");
        case Command::Interface:
            return buildVNPTReply(request, 0, "", "Lệnh giao diện VNPT chưa hỗ trợ");
    }
    return buildVNPTReply(request, 0, "", "Lệnh VNPT chưa hỗ trợ: " + request.id);
}

}  // namespace quilla
