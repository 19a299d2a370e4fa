// A PIN sent to the real agent in a request body, or typed in its PIN window,
// does not stay in the agent's memory once the request is answered: neither
// the request as it came (its PIN member as sent), nor the window's answer
// line, nor the PIN itself. The agent's memory is read through /proc while it
// runs; the token's PIN is set to a text found nowhere else. In a sanitized
// build freed blocks keep their bytes for a while, so there a copy freed
// without a wipe is found even when the plain allocator has reused it.
#include <gtest/gtest.h>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/fake_einvoice.hpp"
#include "support/process_memory.hpp"
#include "support/raw_http.hpp"
#include "support/strings.hpp"
#include "support/websocket.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProbe = "Kx7-probe-93QmZ4";
constexpr const char* kNewProbe = "Wq2-probe-58TnV1";
const http::Headers kShell = {{"Content-Type", "application/json"}};
const http::Headers kNative = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};

const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon><DLHDon Id=\"_INV-9\"><TTChung>"
    "<PBan>2.0.1</PBan></TTChung></DLHDon>\n<DSCKS><NBan /><NMua /></DSCKS></HDon>\n";

std::string member(const std::string& name, const std::string& value) {
    return "\"" + name + "\":\"" + value + "\"";
}

class PinInMemory : public ::testing::Test {
  protected:
    void start(AgentOptions options = {}) {
        auto changed =
            agent.token.tool({"--login", "--pin", "123456", "--change-pin", "--new-pin", kProbe});
        ASSERT_EQ(changed.exitCode, 0) << changed.err;
        agent.start(options);
        agent.waitForScan();
    }
    size_t copies(const std::string& text) {
        return occurrencesInMemory(agent.process().pid(), text);
    }
    // Whether no copy of `text` is left in the agent's memory; the request's
    // thread may still be on its way out when the reply arrives.
    bool gone(const std::string& text) {
        return eventually([&] { return copies(text) == 0; }, 5s);
    }

    AgentProcess agent;
};

TEST_F(PinInMemory, SignFileBodies) {
    start();
    // The scan reads the agent's memory: the token's label is in it.
    EXPECT_GT(copies("Quilla Test"), 0u);
    std::string text(100000, 'x');
    std::string body =
        writeJson(Json{{"fileName", "hd.txt"}, {"fileData", base64Encode(text)}, {"pin", kProbe}});
    ASSERT_NE(body.find(member("pin", kProbe)), std::string::npos);
    Json reply = agent.callJson("POST", "/api/sign-file", kShell, body);
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 300);
    EXPECT_TRUE(gone(member("pin", kProbe)));
    EXPECT_TRUE(gone(kProbe));

    // The same body in chunks.
    UniqueFd fd = connectLoopback(28765);
    std::string request =
        "POST /api/sign-file HTTP/1.1\r\nHost: 127.0.0.1:28765\r\nContent-Type: "
        "application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 777) {
        std::string piece = body.substr(at, 777);
        request += strformat("%zx\r\n", piece.size()) + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    sendAll(fd.get(), request);
    std::string answer = readUntil(fd.get(), {}, testTime(60s));
    EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(gone(member("pin", kProbe)));
    EXPECT_TRUE(gone(kProbe));
}

TEST_F(PinInMemory, PinChangeBodies) {
    start();
    std::string ticket = agent.callJson("GET", "/api/usb-tokens", kNative)["tokens"][0]["ticket"];
    std::string body =
        writeJson(Json{{"ticket", ticket}, {"oldPIN", kProbe}, {"newPIN", kNewProbe}});
    Json reply = agent.callJson("POST", "/api/change-pin", kNative, body);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_TRUE(gone(member("oldPIN", kProbe)));
    EXPECT_TRUE(gone(member("newPIN", kNewProbe)));
    EXPECT_TRUE(gone(kProbe));
    EXPECT_TRUE(gone(kNewProbe));
}

TEST_F(PinInMemory, SigningLinkBodies) {
    FakeEInvoiceService service;
    service.setDownload({.body = writeJson(Json{{"data", kInvoice}})});
    service.setSubmit({.body = R"({"succeeded":true})"});
    start({.env = {{"SSL_CERT_FILE", service.caFile()}}});
    ASSERT_TRUE(eventually([&] {
        return agent.callJson("GET", "/api/file-certificates")["certificates"].size() == 1;
    }));
    std::string link =
        "einvoicesignv2://" + service.domain() + "/" +
        "eyJhbGciOiJIUzI1NiJ9.eyJ0YXhDb2RlIjoiMDEwOTk5OTk5OSJ9.c2ln,0101234567,INV-9";
    std::string body = writeJson(Json{{"url", link}, {"pin", kProbe}});
    Json reply = agent.callJson("POST", "/api/sign-vi-url", kShell, body);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_TRUE(gone(member("pin", kProbe)));
    EXPECT_TRUE(gone(kProbe));
}

// The PIN window's answer line, read by the VNPT-CA and MISA bridges.
TEST_F(PinInMemory, PinWindowAnswers) {
    start({.standIns = true});
    agent.prompt().reply(1, std::string("PIN:") + kProbe + "\n");
    agent.prompt().reply(2, std::string("PIN:") + kProbe + "\n");
    auto vnpt = WsConnection::dial("ws://127.0.0.1:19201/plugin", {.handshakeTimeout = 20s});
    ASSERT_TRUE(vnpt) << vnpt.error().text();
    auto call = [&](WsConnection& ws, const Json& request) {
        EXPECT_TRUE(ws.write(writeJsonCompact(request), std::chrono::steady_clock::now() + 30s));
        auto r = ws.read(std::chrono::steady_clock::now() + testTime(120s));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return parseJson(r ? *r : "").value_or(Json());
    };
    ASSERT_TRUE(eventually([&] { return call(**vnpt, {{"FUNC_ID", 8}})["code"] == 1; }));
    ASSERT_EQ(call(**vnpt, {{"FUNC_ID", "0"}})["code"], 1);
    Json signedHash =
        call(**vnpt,
             {{"FUNC_ID", "5"}, {"FUNC_ARGS", Json::array({base64Encode(std::string(32, 'h'))})}});
    ASSERT_EQ(signedHash["code"], 1) << signedHash.dump();
    EXPECT_TRUE(gone(std::string("PIN:") + kProbe));
    EXPECT_TRUE(gone(kProbe));

    auto misa = WsConnection::dial("ws://127.0.0.1:11984/", {.handshakeTimeout = 20s});
    ASSERT_TRUE(misa) << misa.error().text();
    Json request = {
        {"action", "signXml"},
        {"files", Json::array({{{"data", base64Encode(kInvoice)}, {"name", "hd.xml"}}})},
        {"sellerInfo", {{"sellerLegalName", "Công ty Mẫu"}}},
        {"taxcode", "0101234567"}};
    Json signedXml = call(**misa, request);
    ASSERT_EQ(signedXml["status"], true) << signedXml.dump();
    EXPECT_EQ(agent.prompt().runs(), 2);
    EXPECT_TRUE(gone(std::string("PIN:") + kProbe));
    EXPECT_TRUE(gone(kProbe));
}

}  // namespace
}  // namespace quilla::test
