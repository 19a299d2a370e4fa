// libFuzzer target for the hub protocol: each line of an input is one message
// from the hub, read as the hub client and the token host read them (one JSON
// object with a "type"; the members each reader takes, of any type), and the
// records they carry must round-trip through the hub's own JSON. The first
// line is also the hub's base URL for the endpoints.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/codec.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "token/hub_protocol.hpp"

using namespace quilla;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void message(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        return;  // not a message: ignored by both readers
    }
    const Json& msg = *parsed;
    (void)hubString(msg, "type");
    (void)hubString(msg, "request_id");
    (void)hubString(msg, "error");
    // The client's replies.
    for (const char* key : {"tokens", "certs"}) {
        auto it = msg.find(key);
        if (it == msg.end() || !it->is_array()) {
            continue;
        }
        for (const auto& item : *it) {
            if (key[0] == 't') {
                TokenInfo t = hubTokenFromJson(item);
                check(hubTokenFromJson(*parseJson(writeJson(hubTokenJson(t)))).SlotID == t.SlotID);
            } else {
                CertificateInfo c = hubCertificateFromJson(item);
                CertificateInfo back =
                    hubCertificateFromJson(*parseJson(writeJson(hubCertificateJson(c))));
                check(back.NotBefore == c.NotBefore && back.NotAfter == c.NotAfter &&
                      back.Raw == c.Raw && back.ID == c.ID);
            }
        }
    }
    (void)base64Decode(hubString(msg, "signature"));
    // The token host's requests.
    (void)hubUint(msg, "slot_id");
    (void)hubString(msg, "pin");
    (void)hubBytes(msg, "cert_id");
    (void)hubBytes(msg, "hash");
    (void)hubBytes(msg, "data");
    (void)base64DecodePrefix(hubString(msg, "data"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string base(in.substr(0, nl));
    for (const char* path : {"/ws/client", "/ws/host"}) {
        if (auto url = hubEndpointURL(base, path, "t", true)) {
            // The endpoint is dialled as a URL: it must read as one.
            check(parseUrl(*url).has_value());
        }
    }
    while (!in.empty()) {
        nl = in.find('\n');
        message(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    return 0;
}
