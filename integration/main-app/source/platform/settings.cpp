#include "platform/settings.hpp"

#include "support/environment.hpp"
#include "support/strings.hpp"

namespace quilla {

std::string hubBaseURL() {
    return envSetting("QUILLA_HUB_URL", "http://127.0.0.1:9090");
}

std::vector<std::string> sinvoicePortalHosts() {
    return parseHostList(envSetting("QUILLA_SINVOICE_PORTALS", kSinvoicePortalsDefault));
}

std::vector<std::string> parseHostList(const std::string& text) {
    std::vector<std::string> hosts;
    std::string_view rest = text;
    for (;;) {
        size_t comma = rest.find(',');
        std::string host = toLowerAscii(trimBlanks(rest.substr(0, comma)));
        if (!host.empty()) {
            hosts.push_back(std::move(host));
        }
        if (comma == std::string_view::npos) {
            return hosts;
        }
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace quilla
