#include "service/vietinvoice_client.hpp"

#include <cstdio>
#include <map>

#include "support/log.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

// A reply whose head came and whose body was cut off (or not finished in time).
constexpr const char* kReadReplyFailed = "đọc response thất bại: %w";

// A reply body quoted in an error or on standard output: valid UTF-8,
// control characters escaped, at most this many bytes of it.
constexpr size_t kQuotedBody = 4096;

std::string quotedText(std::string_view body, size_t limit = kQuotedBody) {
    bool cut = body.size() > limit;
    std::string out = escapeForLog(body.substr(0, limit));
    return cut ? out + "…" : out;
}

std::string domainOf(const std::string& baseURL) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (baseURL.starts_with(scheme)) {
            return baseURL.substr(scheme.size());
        }
    }
    return baseURL;
}

Error statusError(int status, const std::string& body) {
    return Error(strformat("API trả về lỗi %d: %s", status, quotedText(body).c_str()));
}

void formatValue(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            std::map<std::string, const Json*> sorted;
            for (const auto& [k, item] : v.items()) {
                sorted[k] = &item;
            }
            out += "map[";
            bool first = true;
            for (const auto& [k, item] : sorted) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                out += k + ":";
                formatValue(*item, out);
            }
            out += "]";
            break;
        }
        case Json::value_t::array: {
            out += "[";
            for (size_t i = 0; i < v.size(); ++i) {
                if (i > 0) {
                    out += ' ';
                }
                formatValue(v[i], out);
            }
            out += "]";
            break;
        }
        case Json::value_t::string:
            out += v.get_ref<const std::string&>();
            break;
        case Json::value_t::null:
            out += "<nil>";
            break;
        default:
            out += v.dump();
    }
}

}  // namespace

std::string replyForLog(const Json& value) {
    std::string out;
    formatValue(value, out);
    return quotedText(out, 512);
}

std::string invoiceXmlFromReply(const std::string& body) {
    auto j = parseJson(body);
    if (!j) {
        return body;
    }
    if (j->is_array()) {
        if (!j->empty() && j->front().is_object()) {
            auto it = j->front().find("xml");
            if (it != j->front().end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
        return body;
    }
    if (!j->is_object()) {
        return body;
    }
    if (auto it = j->find("xml"); it != j->end() && it->is_string()) {
        return it->get<std::string>();
    }
    if (auto it = j->find("data"); it != j->end()) {
        if (it->is_string()) {
            return it->get<std::string>();
        }
        if (it->is_array() && !it->empty() && it->front().is_string()) {
            return it->front().get<std::string>();
        }
    }
    return body;
}

http::ClientRequest VietInvoiceClient::post(const char* path, size_t bodyLimit) const {
    http::ClientRequest request;
    request.method = "POST";
    request.url = Data.ServerBaseURL + kVietInvoiceAPIPath + path;
    request.timeout = Timeout;
    request.bodyLimit = bodyLimit;
    request.headers = {
        {"Authorization", "Bearer " + Data.JWTToken},
        {"api_key", Data.JWTToken},
        {"X-Domain", domainOf(Data.ServerBaseURL)},
        {"Content-Type", "application/json"},
        {"Accept",
         "application/json, application/xml, text/json, text/x-json, text/javascript, "
         "text/xml"},
        {"User-Agent", "RestSharp/105.2.3.0"},
    };
    return request;
}

Result<std::string> VietInvoiceClient::DownloadInvoiceXML() {
    http::ClientRequest req = post(kDownloadPath, DownloadLimit);
    Json body = Json::object();
    body["invoiceClassify"] = "HD";
    body["invoiceIds"] = Json::array({Data.InvoiceID});
    req.body = writeJsonCompact(body);
    auto reply = http::fetch(req);
    if (!reply) {
        return failWrap(http::replyBodyCut(reply.error()) ? kReadReplyFailed
                                                          : "gọi API VietinVoice thất bại: %w",
                        reply.error());
    }
    if (reply->status != 200) {
        return fail(statusError(reply->status, reply->body));
    }
    return invoiceXmlFromReply(reply->body);
}

Result<Json> VietInvoiceClient::SendSignedXML(std::string_view signedXml,
                                              std::string_view signerName) {
    http::ClientRequest req = post(kSubmitPath, ReplyLimit);
    Json body = Json::object();
    body["signInvoice"] = nullptr;
    body["signedBy"] = Data.InvoiceID;
    body["signedXmls"] = Json::array({std::string(signedXml)});
    body["taxCode"] = std::string(signerName);
    req.body = writeJsonCompact(body);

    std::printf("=== SUBMIT SIGNED XML ===\nURL: %s\nMethod: %s\n", req.url.c_str(),
                req.method.c_str());
    for (const auto& [name, value] : req.headers) {
        bool secret = name == "Authorization" || name == "api_key";
        std::printf("Header: %s = %s\n", name.c_str(), secret ? "[left out]" : value.c_str());
    }
    std::printf("Body size: %zu bytes\nSignedBy: %s\nXML size: %zu bytes\n", req.body.size(),
                quotedText(signerName).c_str(), signedXml.size());
    std::fflush(stdout);

    auto reply = http::fetch(req);
    if (!reply) {
        return failWrap(
            http::replyBodyCut(reply.error()) ? kReadReplyFailed : "gửi XML đã ký thất bại: %w",
            reply.error());
    }
    std::printf("Response status: %d\nResponse body: %s\n=========================\n",
                reply->status, quotedText(reply->body).c_str());
    std::fflush(stdout);
    if (reply->status != 200) {
        return fail(statusError(reply->status, reply->body));
    }
    auto parsed = parseJson(reply->body);
    if (parsed && parsed->is_object()) {
        return std::move(*parsed);
    }
    Json raw = Json::object();
    raw["success"] = true;
    raw["raw"] = reply->body;
    return raw;
}

}  // namespace quilla
