#include "service/usb_token_routes.hpp"

#include "support/codec.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"
#include "token/globals.hpp"
#include "token/reader.hpp"
#include "token/token_worker.hpp"

namespace quilla {

std::vector<std::string> pinManager::issue(const std::vector<TokenInfo>& tokens) {
    std::lock_guard lock(mu);
    auto now = now_();
    std::erase_if(choices, [&](const auto& kv) { return kv.second.expires < now; });
    if (choices.size() > kPINTicketCap) {
        choices.clear();
    }
    std::vector<std::string> out;
    for (const auto& t : tokens) {
        std::string ticket = randomHex(32);
        choices[ticket] = pinChoice{t, now + kPINTicketLife};
        out.push_back(std::move(ticket));
    }
    return out;
}

std::optional<TokenInfo> pinManager::redeem(const std::string& ticket) {
    std::lock_guard lock(mu);
    auto it = choices.find(ticket);
    if (it == choices.end()) {
        return std::nullopt;
    }
    pinChoice choice = std::move(it->second);
    choices.erase(it);
    if (choice.expires < now_()) {
        return std::nullopt;
    }
    return choice.token;
}

size_t pinManager::size() {
    std::lock_guard lock(mu);
    return choices.size();
}

Status performPINChange(const TokenInfo& token, const std::string& pin, const std::string& newPIN,
                        const TokenTimings& timings) {
    tokenInteraction interaction(timings);  // tokenInteractions raised, tokenModuleMu polled
    if (!interaction.locked()) {
        return fail(kPINBusy);
    }

    tokenWorkerRequest req;
    req.Operation = "change-pin";
    req.Path = token.DriverPath;
    req.Slot = token.NativeSlot;
    req.Target = token;
    req.PIN = pin;
    req.NewPIN = newPIN;
    WorkerResult r = callTokenWorker(req, timings.worker);
    if (!r.ok()) {
        return fail(*r.error);
    }
    if (!r.reply.PINChanged) {
        return fail(kPINNotConfirmed);
    }
    return {};
}

namespace {

http::Route nativeJsonRoute(std::string pattern, std::string method) {
    http::Route r;
    r.pattern = std::move(pattern);
    r.nativeOnly = true;
    r.nativeMethod = method;
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

void invalidRequest(http::Response& res) {
    http::replyText(res, 400, "Invalid request");
}

// Decodes the body as one JSON object; nullopt for anything else.
std::optional<Json> decodeObject(const std::string& body) {
    auto j = parseJson(body);
    if (!j || !j->is_object()) {
        return std::nullopt;
    }
    return std::move(*j);
}

}  // namespace

void registerPINAPI(http::Router& router, std::shared_ptr<TokenService> svc, PINChanger changer,
                    std::shared_ptr<pinManager> tickets) {
    if (!tickets) {
        tickets = std::make_shared<pinManager>();
    }
    if (!changer) {
        changer = [timings = svc ? svc->tokenTimings() : TokenTimings{}](
                      const TokenInfo& token, const std::string& pin, const std::string& newPIN) {
            return performPINChange(token, pin, newPIN, timings);
        };
    }

    http::Route list = nativeJsonRoute("/api/usb-tokens", "GET");
    list.handler = [svc, tickets](const http::Request&, http::Response& res) {
        TokenService::USBView view = svc->usbView();
        Json rows = Json::array();
        std::vector<TokenInfo> listed = view.current ? view.tokens : std::vector<TokenInfo>{};
        std::vector<std::string> issued = tickets->issue(listed);
        for (size_t i = 0; i < listed.size(); ++i) {
            const TokenInfo& t = listed[i];
            Json row = Json::object();
            row["id"] = usbTokenID(t);
            row["ticket"] = issued[i];
            row["label"] = t.Label;
            row["manufacturer"] = t.Manufacturer;
            row["model"] = t.Model;
            row["serial"] = t.SerialNumber;
            row["canIdentify"] = !t.SerialNumber.empty();
            rows.push_back(std::move(row));
        }
        http::replyJson(res, Json{{"tokens", std::move(rows)}, {"selected", view.selected}});
    };
    router.add(std::move(list));

    http::Route select = nativeJsonRoute("/api/select-usb", "POST");
    select.bodyLimit = kSelectBodyLimit;
    select.tooLargeStatus = 400;
    select.tooLargeText = "Invalid request";
    select.handler = [svc](const http::Request& req, http::Response& res) {
        auto body = decodeObject(req.body);
        auto id = body ? jsonString(*body, "id") : Result<std::string>(fail("no body"));
        if (req.body.size() > kSelectBodyLimit || !id) {
            invalidRequest(res);
            return;
        }
        if (svc->selectUSB(*id)) {
            http::replyJson(res, Json{{"success", true}});
            return;
        }
        http::replyJson(res, Json{{"success", false}, {"error", kSelectGone}});
    };
    router.add(std::move(select));

    http::Route change = nativeJsonRoute("/api/change-pin", "POST");
    change.nativeJsonBody = true;
    change.bodyLimit = kChangePINBodyLimit;
    change.tooLargeStatus = 400;
    change.tooLargeText = "Invalid request";
    change.wipeBody = true;  // it carries both PINs
    change.handler = [tickets, changer](const http::Request& req, http::Response& res) {
        auto body = decodeObject(req.body);
        if (req.body.size() > kChangePINBodyLimit || !body) {
            invalidRequest(res);
            return;
        }
        auto ticket = jsonString(*body, "ticket");
        auto oldText = jsonString(*body, "oldPIN");
        auto newText = jsonString(*body, "newPIN");
        // Straight into Secrets: a conditional with a std::string operand
        // would make a temporary copy that nobody wipes.
        Secret oldPIN = oldText ? Secret(*oldText) : Secret();
        Secret newPIN = newText ? Secret(*newText) : Secret();
        for (auto* text : {&oldText, &newText}) {
            if (*text) {
                wipeString(**text);
            }
        }
        for (const char* key : {"oldPIN", "newPIN"}) {
            if (body->contains(key) && (*body)[key].is_string()) {
                wipeString((*body)[key].get_ref<std::string&>());
            }
        }
        if (!ticket || !oldText || !newText) {
            invalidRequest(res);
            return;
        }
        std::optional<TokenInfo> token = tickets->redeem(*ticket);
        if (!token) {
            http::replyJson(res, Json{{"success", false}, {"error", kTicketExpired}});
            return;
        }
        Status st = changer(*token, oldPIN, newPIN);
        if (!st) {
            http::replyJson(res, Json{{"success", false}, {"error", st.error().text()}});
            return;
        }
        http::replyJson(res, Json{{"success", true}, {"message", kPINChanged}});
    };
    router.add(std::move(change));
}

}  // namespace quilla
