#include "token/hub_protocol.hpp"

#include <openssl/evp.h>

#include <cmath>

#include "support/codec.hpp"
#include "support/url.hpp"

namespace quilla {

Result<std::string> hubEndpointURL(const std::string& baseURL, std::string_view path,
                                   const std::string& token, bool alwaysSetToken) {
    auto url = parseUrl(baseURL);
    if (!url) {
        return std::unexpected(url.error());
    }
    if (url->scheme == "http") {
        url->scheme = "ws";
    } else if (url->scheme == "https") {
        url->scheme = "wss";
    }
    url->path = std::string(path);
    url->fragment.clear();
    auto query = parseQuery(url->rawQuery);
    if (alwaysSetToken || !token.empty()) {
        std::erase_if(query, [](const auto& kv) { return kv.first == "token"; });
        query.emplace_back("token", token);
    }
    url->rawQuery = encodeQuery(std::move(query));
    return url->toString();
}

std::string hubString(const Json& msg, std::string_view key) {
    if (!msg.is_object()) {
        return "";
    }
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) {
        return "";
    }
    return it->get<std::string>();
}

uint64_t hubUint(const Json& msg, std::string_view key) {
    if (!msg.is_object()) {
        return 0;
    }
    auto it = msg.find(key);
    if (it == msg.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    if (it->is_number_float()) {
        double v = std::trunc(it->get<double>());
        if (!(v >= 0) || v >= 18446744073709551615.0) {
            return 0;
        }
        return static_cast<uint64_t>(v);
    }
    return 0;
}

Bytes base64DecodePrefix(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        auto quantum = base64Decode(text.substr(i, 4));
        if (!quantum) {
            break;
        }
        out.insert(out.end(), quantum->begin(), quantum->end());
        if (quantum->size() < 3) {
            break;  // padding ends the data
        }
    }
    return out;
}

Bytes hubBytes(const Json& msg, std::string_view key) {
    return base64DecodePrefix(hubString(msg, key));
}

Json hubTokenJson(const TokenInfo& t) {
    Json j = Json::object();
    j["slotId"] = t.SlotID;
    j["label"] = t.Label;
    j["manufacturer"] = t.Manufacturer;
    j["model"] = t.Model;
    j["serialNumber"] = t.SerialNumber;
    return j;
}

TokenInfo hubTokenFromJson(const Json& j) {
    TokenInfo t;
    if (!j.is_object()) {
        return t;
    }
    t.SlotID = hubUint(j, "slotId");
    t.Label = hubString(j, "label");
    t.Manufacturer = hubString(j, "manufacturer");
    t.Model = hubString(j, "model");
    t.SerialNumber = hubString(j, "serialNumber");
    return t;
}

namespace {
// Whole seconds, any year a certificate names.
Seconds hubTime(const Json& j, std::string_view key) {
    auto t = parseRfc3339Seconds(hubString(j, key));
    return t ? *t : Seconds{};
}
}  // namespace

Json hubCertificateJson(const CertificateInfo& c) {
    Json j = Json::object();
    j["id"] = base64Encode(c.ID);
    j["subject"] = c.Subject;
    j["issuer"] = c.Issuer;
    j["serialNumber"] = c.SerialNumber;
    j["notBefore"] = rfc3339Utc(c.NotBefore);
    j["notAfter"] = rfc3339Utc(c.NotAfter);
    j["keyUsage"] = c.KeyUsage;
    j["raw"] = base64Encode(c.Raw);
    return j;
}

CertificateInfo hubCertificateFromJson(const Json& j) {
    CertificateInfo c;
    if (!j.is_object()) {
        return c;
    }
    c.ID = hubBytes(j, "id");
    c.Subject = hubString(j, "subject");
    c.Issuer = hubString(j, "issuer");
    c.SerialNumber = hubString(j, "serialNumber");
    c.NotBefore = hubTime(j, "notBefore");
    c.NotAfter = hubTime(j, "notAfter");
    c.KeyUsage = static_cast<int>(hubUint(j, "keyUsage"));
    c.Raw = hubBytes(j, "raw");
    return c;
}

std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + "s";
    }
    return std::to_string(limit.count()) + "ms";
}

Bytes sha256Of(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    out.resize(len);
    return out;
}

}  // namespace quilla
