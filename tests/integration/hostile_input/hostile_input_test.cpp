// Hostile input at every entry point of the real agent: a JSON message nested
// a million levels deep to each bridge, to the local API and from the hub gets
// the entry point's bad-JSON reply (the hub's is to be ignored), the agent
// keeps running, and a signature through the same entry point right after is
// checked by openssl. And a certificate valid until 9999-12-31 (RFC 5280's "no
// expiry") signs through every bridge. Each case runs in network and mount
// namespaces of its own with its own HOME, a SoftHSM token and stand-ins for
// the PIN window and the picker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/signature_checks.hpp"
#include "support/websocket.hpp"
#include "support/ws_test_client.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

const http::Headers kShell = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};
const std::string kPicked = "{\"index\":0,\"cancelled\":false}\n";
constexpr const char* kESignerInvalidJSON = "Yêu cầu phải là JSON text hợp lệ";
constexpr const char* kTooDeep = "arrays and objects nested deeper than 64 levels";

// `depth` arrays, one in the other, inside `before` ... `after`.
std::string deepMessage(const std::string& before, size_t depth, const std::string& after) {
    std::string out = before;
    out.reserve(before.size() + 2 * depth + after.size());
    out.append(depth, '[');
    out.append(depth, ']');
    return out + after;
}

enum class Entry { ESigner, MisaWebSocket, MisaHttp, VNPT, Sinvoice, LocalApi, HubReply };

struct EntryCase {
    const char* name;
    Entry entry;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<EntryCase>& info) {
    return info.param.name;
}

// One portal's connection to one entry point of the agent: what it sends to
// sign, and how the signature is checked.
class Portal {
  public:
    Portal(AgentProcess& agent, Entry entry) : agent_(agent), entry_(entry) {}

    void connect() {
        switch (entry_) {
            case Entry::ESigner:
            case Entry::HubReply:
                ws_ = open(8768, "/plugin/sign");
                break;
            case Entry::MisaWebSocket:
                ws_ = open(11984, "/plugin");
                break;
            case Entry::VNPT:
                ws_ = open(19201, "/plugin");
                break;
            case Entry::Sinvoice:
                ws_ = open(8004, "/");
                break;
            case Entry::MisaHttp:
            case Entry::LocalApi:
                break;
        }
    }

    // Sends `message` as the entry point's request and returns its reply.
    std::string ask(const std::string& message) {
        switch (entry_) {
            case Entry::MisaHttp: {
                auto r = agent_.call("POST", "http://127.0.0.1:11984/api/SignMulti",
                                     {{"Content-Type", "application/json"}}, message);
                EXPECT_EQ(r.status, 200) << r.body;
                return r.body;
            }
            case Entry::LocalApi: {
                auto r = agent_.call("POST", "/api/sign-file", kShell, message);
                EXPECT_EQ(r.status, 200) << r.body;
                return r.body;
            }
            default: {
                if (!ws_) {
                    ADD_FAILURE() << "not connected";
                    return "";
                }
                EXPECT_TRUE(ws_->sendText(message));
                auto reply = ws_->read();
                EXPECT_TRUE(reply) << (reply ? "" : reply.error().text()) << agent_.log();
                return reply ? reply->data : "";
            }
        }
    }
    Json askJson(const Json& request) {
        std::string reply = ask(writeJsonCompact(request));
        auto j = parseJson(reply);
        EXPECT_TRUE(j) << reply;
        return j ? *j : Json();
    }

    // A million levels deep, inside the entry point's own request.
    std::string deepRequest() const {
        constexpr size_t kDepth = 1000000;
        switch (entry_) {
            case Entry::ESigner:
            case Entry::HubReply:
                return deepMessage("{\"CODE\":\"CER_001\",\"BASE64_VALUE\":", kDepth, "}");
            case Entry::MisaWebSocket:
            case Entry::MisaHttp:
                return deepMessage("{\"action\":\"SignHash\",\"HashToSigns\":", kDepth, "}");
            case Entry::VNPT:
                return deepMessage("{\"FUNC_ID\":\"37\",\"FUNC_ARGS\":[", kDepth, "]}");
            case Entry::Sinvoice:
                // Within the port's 2 MiB.
                return deepMessage("{\"token\":\"Token\",\"type\":\"sign\",\"x\":", kDepth, "}");
            case Entry::LocalApi:
                return deepMessage(
                    "{\"fileName\":\"a.txt\",\"pin\":\"123456\",\"fileData\":", kDepth, "}");
        }
        return "";
    }

    // The entry point's reply to a request that is not JSON it can read.
    Json badJsonReply() const {
        const std::string why = std::string("Invalid JSON: ") + kTooDeep;
        switch (entry_) {
            case Entry::ESigner:
            case Entry::HubReply:
                return {{"CODE", ""},
                        {"ERROR", kESignerInvalidJSON},
                        {"MESSAGE", kESignerInvalidJSON},
                        {"PIN_CODE", ""},
                        {"RESULT", "FAIL"},
                        {"SIGNED_CONTENT", ""},
                        {"SUCCESS", "FALSE"}};
            case Entry::MisaWebSocket:
            case Entry::MisaHttp:
                return {{"code", "99"}, {"message", why}, {"status", false}};
            case Entry::VNPT:
                return {{"code", -1}, {"error", why}};
            case Entry::Sinvoice:
                return {{"certRaw", nullptr},
                        {"signValue", nullptr},
                        {"serial", nullptr},
                        {"messageCode", "INVALID_REQUEST"}};
            case Entry::LocalApi:
                return {{"success", false},
                        {"fileName", ""},
                        {"message", ""},
                        {"error", std::string("Lỗi định dạng JSON: ") + kTooDeep}};
        }
        return nullptr;
    }

    // Signs through the entry point (the PIN window's next run answers) and
    // checks the signature with openssl against the token's certificate.
    void signAndVerify(int promptRun) {
        const std::string data = "tờ khai " + std::to_string(promptRun);
        const std::string digest = bytesToString(sha256(data));
        agent_.prompt().reply(promptRun, "PIN:123456\n");
        switch (entry_) {
            case Entry::ESigner:
            case Entry::HubReply: {
                Json r = askJson({{"CODE", "CER_001"}, {"BASE64_VALUE", base64Encode(data)}});
                ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump() << agent_.log();
                verify("sha1", data, r["SIGNED_CONTENT"]);
                break;
            }
            case Entry::MisaWebSocket:
            case Entry::MisaHttp: {
                Json r = askJson(
                    {{"action", "SignHash"}, {"HashToSigns", Json::array({base64Encode(digest)})}});
                ASSERT_EQ(r["status"], true) << r.dump() << agent_.log();
                auto signatures = parseJson(r["data"].get<std::string>());
                ASSERT_TRUE(signatures && signatures->size() == 1) << r.dump();
                verify("sha256", data, (*signatures)[0]);
                break;
            }
            case Entry::VNPT: {
                // The connection's certificate first, then the hash.
                Json cert = askJson({{"FUNC_ID", "0"}});
                ASSERT_EQ(cert["code"], 1) << cert.dump() << agent_.log();
                Json r = askJson(
                    {{"FUNC_ID", "signHash"}, {"FUNC_ARGS", Json::array({base64Encode(digest)})}});
                ASSERT_EQ(r["code"], 1) << r.dump() << agent_.log();
                verify("sha256", data, r["data"]);
                break;
            }
            case Entry::Sinvoice: {
                agent_.picker().reply(agent_.picker().runs() + 1, kPicked);
                Json cert = askJson({{"token", "Token"}, {"type", "getCert"}});
                ASSERT_TRUE(cert["messageCode"].is_null()) << cert.dump() << agent_.log();
                Json r = askJson({{"token", "Token"},
                                  {"type", "sign"},
                                  {"dataSign", base64Encode(data)},
                                  {"serialToCheck", cert["serial"]}});
                ASSERT_TRUE(r["messageCode"].is_null()) << r.dump() << agent_.log();
                verify("sha1", data, r["signValue"]);
                break;
            }
            case Entry::LocalApi: {
                Json r = askJson(
                    {{"fileName", "hd.txt"}, {"fileData", base64Encode(data)}, {"pin", "123456"}});
                ASSERT_EQ(r["success"], true) << r.dump();
                std::string out = bytesToString(*base64Decode(r["signedData"].get<std::string>()));
                size_t sig = out.rfind("% Signature: ");
                ASSERT_NE(sig, std::string::npos) << out;
                verify("sha256", data, Json(out.substr(sig + 13, out.size() - sig - 14)));
                break;
            }
        }
    }

  private:
    std::unique_ptr<WsTestClient> open(uint16_t port, const std::string& target) {
        auto c = WsTestClient::connect(port, target);
        EXPECT_TRUE(c) << (c ? "" : c.error().text()) << agent_.log();
        return c ? std::move(*c) : nullptr;
    }
    void verify(const char* digest, const std::string& data, const Json& signature) {
        ASSERT_TRUE(signature.is_string()) << signature.dump();
        auto bytes = base64Decode(signature.get<std::string>());
        ASSERT_TRUE(bytes) << signature.dump();
        auto v = opensslVerify(digest, data, *bytes, agent_.identity.certPem);
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    }

    AgentProcess& agent_;
    Entry entry_;
    std::unique_ptr<WsTestClient> ws_;
};

class DeepMessage : public ::testing::TestWithParam<EntryCase> {
  protected:
    AgentProcess agent;
    std::optional<FakeHub> hub;

    // The agent in online mode, signing on its own token through the hub:
    // this machine is the token host it chooses.
    void goOnline() {
        hub.emplace();
        hub->addUser({.username = "ketoan", .password = "mat-khau-9", .role = "admin"});
        agent.start({.standIns = true, .env = {{"QUILLA_HUB_URL", hub->baseURL()}}});
        agent.waitForScan();
        const http::Headers page = {{"Origin", "http://127.0.0.1:28765"},
                                    {"Content-Type", "application/json"}};
        const std::string token = hub->tokenFor("ketoan");
        agent.call("POST", "/api/register-host", page, Json{{"token", token}}.dump());
        ASSERT_TRUE(hub->waitUntil([&] { return hub->registeredHosts().size() == 1; }, 60s))
            << agent.log();
        const std::string hostID = *hub->registeredHosts().begin();
        Json mode =
            agent.callJson("POST", "/api/sign-mode", page,
                           Json{{"mode", "online"}, {"hostId", hostID}, {"token", token}}.dump());
        ASSERT_EQ(mode["mode"], "online") << mode.dump();
        ASSERT_TRUE(hub->waitUntil([&] { return hub->openClients() == 1; }, 60s)) << agent.log();
    }
};

TEST_P(DeepMessage, GetsTheBadJsonReplyAndTheNextSignatureVerifies) {
    const Entry entry = GetParam().entry;
    if (entry == Entry::HubReply) {
        goOnline();
        if (HasFatalFailure()) {
            return;
        }
    } else {
        agent.start({.standIns = true});
        agent.waitForScan();
    }
    Portal portal(agent, entry);
    portal.connect();
    const std::string deep = portal.deepRequest();
    if (entry == Entry::HubReply) {
        // From the hub, to the client and to the token host: each is not a
        // message they can read, and is ignored on a connection that stays.
        const int clients = hub->clientConnects(), hosts = hub->hostConnects();
        hub->sendToClients(
            deepMessage("{\"type\":\"sign_response\",\"request_id\":\"r\",\"x\":", 1000000, "}"));
        hub->sendToHosts(
            deepMessage("{\"type\":\"sign_request\",\"request_id\":\"r\",\"x\":", 1000000, "}"));
        // The bridge's own reply to the same message, on the way there.
        EXPECT_EQ(parseJson(portal.ask(deep)).value_or(Json()), portal.badJsonReply());
        portal.signAndVerify(1);
        EXPECT_EQ(hub->clientConnects(), clients) << "the client reconnected";
        EXPECT_EQ(hub->hostConnects(), hosts) << "the token host reconnected";
        EXPECT_EQ(agent.prompt().args(1).back(), "online");
    } else {
        std::string reply = portal.ask(deep);
        EXPECT_EQ(parseJson(reply).value_or(Json()), portal.badJsonReply()) << reply;
        // Again on the same connection, then a signature on it.
        reply = portal.ask(deep);
        EXPECT_EQ(parseJson(reply).value_or(Json()), portal.badJsonReply()) << reply;
        portal.signAndVerify(1);
    }
    EXPECT_FALSE(agent.process().poll()) << "the agent ended\n" << agent.log();
    EXPECT_EQ(agent.log().find("123456"), std::string::npos) << "the PIN reached the log";
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, DeepMessage,
                         ::testing::Values(EntryCase{"ESigner", Entry::ESigner},
                                           EntryCase{"MisaWebSocket", Entry::MisaWebSocket},
                                           EntryCase{"MisaHttp", Entry::MisaHttp},
                                           EntryCase{"VNPT", Entry::VNPT},
                                           EntryCase{"Sinvoice", Entry::Sinvoice},
                                           EntryCase{"LocalApi", Entry::LocalApi},
                                           EntryCase{"HubReply", Entry::HubReply}),
                         caseName);

// A token certificate valid until the last second of 9999.
class NoExpiry : public ::testing::TestWithParam<EntryCase> {
  protected:
    AgentProcess agent{IdentityOptions{.notAfterText = "99991231235959Z"}};
};

TEST_P(NoExpiry, SignsThroughTheBridge) {
    agent.start({.standIns = true});
    Json status = agent.waitForScan();
    Portal portal(agent, GetParam().entry);
    portal.connect();
    portal.signAndVerify(1);
    // The certificate's end as the bridges and the status report it.
    EXPECT_NE(agent.status().dump().find("9999-12-31"), std::string::npos) << status.dump();
    EXPECT_FALSE(agent.process().poll()) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Bridges, NoExpiry,
                         ::testing::Values(EntryCase{"ESigner", Entry::ESigner},
                                           EntryCase{"MisaWebSocket", Entry::MisaWebSocket},
                                           EntryCase{"VNPT", Entry::VNPT},
                                           EntryCase{"Sinvoice", Entry::Sinvoice},
                                           EntryCase{"LocalApi", Entry::LocalApi}),
                         caseName);

}  // namespace
}  // namespace quilla::test
