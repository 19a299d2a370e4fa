/*
 * Drives the token service, its identity listing, the USB and PIN routes and the background poller
 * against in-memory hardware, so no driver, network or real token is needed. A test edits the fake
 * state, calls for a refresh, and then reads the stored snapshot through status, identities or an
 * HTTP dispatch; edits to the fake stay unseen until that refresh. Snapshots are tied to the
 * process-wide hardwareRevision counter: raising it makes the last scan stale until another one
 * succeeds. Token interactions, S-Invoice signing and the token lock are process-wide as well, so
 * the tests hold them in scopes that end before the test does. The poller tests differ in that a
 * background thread does the refreshing, which is why their state is atomic and shared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/usb_token_routes.hpp"
#include "support/http/router.hpp"
#include "support/timing.hpp"
#include "token/globals.hpp"
#include "token/services.hpp"
#include "token/signing_identities.hpp"

namespace quilla {
namespace {

// SlotID is kept apart from NativeSlot by an offset of 100, so mixing the two up shows: native
// slot 1 becomes SlotID 101, the value that the certificate maps and the expected identities use.
TokenInfo token(uint64_t slot, std::string serial, std::string label = "Token") {
    TokenInfo t;
    t.NativeSlot = slot;
    t.SlotID = 100 + slot;
    t.Label = std::move(label);
    t.Manufacturer = "Maker";
    t.Model = "Model";
    t.SerialNumber = std::move(serial);
    t.DriverPath = "/usr/lib/x.so";
    return t;
}

// The tag goes into both ID and Raw, so certificates with different tags differ in their bytes.
// Raw is not a complete certificate, merely two bytes to compare and to feed into the identity ID.
CertificateInfo cert(std::string subject, std::string serial, uint8_t tag) {
    CertificateInfo c;
    c.ID = {tag};
    c.Subject = std::move(subject);
    c.Issuer = "Test CA";
    c.SerialNumber = std::move(serial);
    // 23:00 on 31 January sits close to midnight on purpose: moving it to a zone one hour ahead
    // would already give 1 February, while the status is expected to show 2030-01-31.
    c.NotAfter = std::chrono::sys_days{std::chrono::year{2030} / 1 / 31} + std::chrono::hours(23);
    c.Raw = {0x30, tag};
    return c;
}

// Plays two parts: the idle access object behind FakeRouter, and in OnlineMode the remote side,
// where the test fills in its lists. Both signing calls fail, so a test that reached one by
// mistake would get an error and not a signature.
class NoAccess : public TokenAccess {
  public:
    std::vector<TokenInfo> tokens;
    // Holds results and not plain lists, so a single slot can be made to fail while others answer.
    // A slot with no entry fails too, with "no slot".
    std::map<uint64_t, Result<std::vector<CertificateInfo>>> certs;
    Result<std::vector<TokenInfo>> ListTokens() override { return tokens; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slot) override {
        auto it = certs.find(slot);
        return it == certs.end() ? Result<std::vector<CertificateInfo>>(fail("no slot"))
                                 : it->second;
    }
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not here");
    }
};

// The token router as the service sees it, with the hardware under the test's control.
struct FakeHardware {
    std::vector<TokenInfo> tokens;
    // Keyed by SlotID, not by NativeSlot; plug() keeps to this.
    std::map<uint64_t, std::vector<CertificateInfo>> certs;
    std::optional<std::string> scanError;
    // Checked before scanError and tokens, so while it is set a scan gives way whatever else is
    // configured.
    bool yield = false;
    std::optional<std::string> openError;
    // opened counts routers that were really created, as a failed open returns before the
    // increment; closed counts Close() calls on all of them together.
    int opened = 0, closed = 0;
};

class FakeRouter : public LocalTokenRouter {
  public:
    // Keeps a reference, so the hardware must outlive the router. In return, a replacement router
    // sees the same tokens, and edits made after it was opened show up in its next scan.
    explicit FakeRouter(FakeHardware& hw) : hw_(hw) {}
    Result<std::vector<TokenInfo>> ScanTokens() override {
        if (hw_.yield) {
            return fail("scan yielded");
        }
        if (hw_.scanError) {
            return fail(*hw_.scanError);
        }
        return hw_.tokens;
    }
    // A yielded scan is told from a failed one by its text alone, so this string must stay equal
    // to the one ScanTokens() returns.
    bool scanYielded(const Error& e) const override { return e.text() == "scan yielded"; }
    std::vector<CertificateInfo> scannedCertificates(uint64_t slot) override {
        // The index operator adds an empty list for an unknown slot, so a token without
        // certificates needs no special entry.
        return hw_.certs[slot];
    }
    void Close() override { ++hw_.closed; }
    std::shared_ptr<TokenAccess> access() override { return access_; }

  private:
    FakeHardware& hw_;
    std::shared_ptr<TokenAccess> access_ = std::make_shared<NoAccess>();
};

class Service : public ::testing::Test {
  protected:
    // Declared before svc and therefore destroyed after it: the routers that the service holds
    // refer to this object.
    FakeHardware hw;
    SigningModeView mode;
    std::shared_ptr<TokenService> svc;

    // The hooks capture the fixture and read it when called, not when installed. A test can
    // therefore set openError or change the signing mode after the service has been built, and the
    // next call will see it.
    void SetUp() override {
        TokenServiceHooks hooks;
        hooks.newTokenReader =
            [this](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            if (hw.openError) {
                return fail(*hw.openError);
            }
            ++hw.opened;
            return std::make_shared<FakeRouter>(hw);
        };
        hooks.signingMode = [this] { return mode; };
        svc = std::make_shared<TokenService>("/opt/quillasign/lib/brand.so", hooks);
    }
    // Changes the fake hardware only. The service goes on reporting its previous snapshot until
    // updateHardwareStatus() runs.
    void plug(TokenInfo t, std::vector<CertificateInfo> certs) {
        hw.certs[t.SlotID] = std::move(certs);
        hw.tokens.push_back(std::move(t));
    }
    Json status() { return toJson(svc->GetStatus()); }
    // Folds the outcome into one string, "ok" or the error text, so tests can compare it directly
    // with the kIdentity constants.
    std::string identityError() {
        auto r = listVNPTIdentities(*svc);
        return r ? std::string("ok") : r.error().text();
    }
};

// Building the service does not scan. Until the first refresh the status says "scanning" and
// already names the configured driver path, and identities are refused as still scanning rather
// than reported as an empty list.
TEST_F(Service, BeforeTheFirstRefresh) {
    Json s = status();
    EXPECT_EQ(s["scanning"], true);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["error"], "Đang quét USB...");
    EXPECT_EQ(s["dllPath"], "/opt/quillasign/lib/brand.so");
    EXPECT_EQ(s["signMode"], "local");
    EXPECT_TRUE(s["readers"].is_array());
    EXPECT_FALSE(s.contains("readerError"));
    EXPECT_FALSE(s.contains("remoteHost"));
    EXPECT_TRUE(s["scanProgress"]["drivers"].is_array());
    EXPECT_EQ(identityError(), kIdentityScanning);
}

TEST_F(Service, ATokenWithCertificates) {
    plug(token(1, "SER1", "Alpha"), {cert("", "01", 1), cert("Nguyễn Văn A", "0A", 2)});
    ASSERT_TRUE(svc->updateHardwareStatus());
    Json s = status();
    EXPECT_EQ(s["scanning"], false);
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["tokenLabel"], "Alpha");
    EXPECT_EQ(s["tokenSerial"], "SER1");
    // Counts tokens found; it is not a slot number, which would be 1 or 101 here only by the
    // choice of token.
    EXPECT_EQ(s["slotCount"], 1);
    EXPECT_EQ(s["certSubject"], "Nguyễn Văn A");  // the first certificate had no subject
    EXPECT_EQ(s["certSerial"], "0A");
    EXPECT_EQ(s["certExpiry"], "2030-01-31");
    EXPECT_EQ(s["dllLoaded"], true);
    EXPECT_EQ(s["dllPath"], "/usr/lib/x.so");
    EXPECT_FALSE(s.contains("error"));

    auto ids = listVNPTIdentities(*svc);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[0].cert.SerialNumber, "01");
    EXPECT_EQ((*ids)[1].slot, 101u);
    EXPECT_EQ((*ids)[1].mode, "local");
    EXPECT_TRUE((*ids)[1].local);
    EXPECT_FALSE((*ids)[1].remote);

    // A change since the scan began makes the cache stale until the next refresh.
    hardwareRevision.fetch_add(1);
    // The counter alone decides: the tokens are unchanged, yet the cached identities are withheld
    // because they can no longer be shown to match the hardware.
    EXPECT_EQ(identityError(), kIdentityStale);
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(identityError(), "ok");
}

// With two tokens and no selection the local listing refuses to choose, even though only Alpha
// holds a certificate. Selecting a token narrows both the status and the identities to it.
TEST_F(Service, SeveralTokensAndTheSelectedOne) {
    plug(token(1, "SER1", "Alpha"), {cert("A", "01", 1)});
    plug(token(2, "SER2", "Beta"), {});
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(identityError(), kIdentityManyTokens);

    EXPECT_FALSE(svc->selectUSB("unknown"));
    // Selection works on the stored snapshot, so the status switches to Beta with no new scan in
    // between.
    ASSERT_TRUE(svc->selectUSB(usbTokenID(hw.tokens[1])));
    EXPECT_EQ(status()["tokenLabel"], "Beta");
    EXPECT_EQ(status()["certSubject"], "");
    EXPECT_EQ(identityError(), kIdentitySelectedGone);  // Beta holds no certificate

    ASSERT_TRUE(svc->selectUSB(usbTokenID(hw.tokens[0])));
    auto ids = listVNPTIdentities(*svc);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), 1u);
    EXPECT_EQ(status()["certSubject"], "A");

    // The selected token is unplugged.
    hw.tokens.erase(hw.tokens.begin());
    hardwareRevision.fetch_add(1);
    ASSERT_TRUE(svc->updateHardwareStatus());
    Json s = status();
    // The selection still points at the missing Alpha. Beta is connected, hence slotCount 1, but
    // the service does not fall over to it: that could lead to signing with a token the user did
    // not pick.
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["tokenLabel"], "");
    EXPECT_EQ(s["slotCount"], 1);
    EXPECT_EQ(identityError(), kIdentityNoCertificate);
}

TEST_F(Service, FailedScansAndDrivers) {
    // The return value says whether a refresh was stored, not whether a token was found. An empty
    // scan and a failing one both return true and leave their message in the status; a refresh
    // that gave way returns false.
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(status()["error"], "Chưa nhận được USB Token");
    EXPECT_EQ(hw.closed, 1);  // an empty scan replaces the router
    // One open for the first router and one for its replacement after the empty scan.
    EXPECT_EQ(hw.opened, 2);
    EXPECT_EQ(identityError(), kIdentityNoCertificate);

    hw.scanError = "boom";
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(status()["error"], "Chưa đọc được Token: boom");

    hw.scanError.reset();
    hw.yield = true;
    plug(token(1, "S"), {cert("A", "01", 1)});
    EXPECT_FALSE(svc->updateHardwareStatus());  // gave way: nothing stored
    // The old error is still there although a token is now plugged in, which proves that a yielded
    // scan leaves the previous snapshot alone.
    EXPECT_EQ(status()["error"], "Chưa đọc được Token: boom");
    hw.yield = false;

    {
        // While this scope lives, a refresh gives way at once, so a scan cannot disturb a token in
        // use. The block ends the scope before the next case.
        TokenInteractionScope signing;
        EXPECT_FALSE(svc->updateHardwareStatus());
    }
    {
        // Two S-Invoice requests at once: the flag stays up until the last one ends.
        std::optional<SInvoiceSigningScope> first(std::in_place);
        {
            SInvoiceSigningScope second;
            EXPECT_EQ(sinvoiceSigningActive.load(), 1u);
        }
        // Two live scopes read as 1, and so does one. Had the end of the second cleared the flag,
        // this would be 0 and a refresh could start during the first request.
        EXPECT_EQ(sinvoiceSigningActive.load(), 1u);
        EXPECT_FALSE(svc->updateHardwareStatus());
        first.reset();
        EXPECT_EQ(sinvoiceSigningActive.load(), 0u);
    }
    // With all the holds gone the refresh goes through and picks up the token that was plugged in
    // while scans were yielding.
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(status()["connected"], true);
}

// A driver that will not open is also a stored result: the refresh returns true and scanning goes
// to false, so the status shows the error instead of an endless scan.
TEST_F(Service, DriverThatCannotBeOpened) {
    hw.openError = "no such module";
    ASSERT_TRUE(svc->updateHardwareStatus());
    Json s = status();
    EXPECT_EQ(s["error"], "Driver error: no such module");
    EXPECT_EQ(s["dllLoaded"], false);
    EXPECT_EQ(s["scanning"], false);
}

TEST_F(Service, OnlineMode) {
    mode.mode = "online";
    // Asked before any refresh, online mode without remote access reports the missing remote, not
    // the "still scanning" error that local mode gives at this point.
    EXPECT_EQ(identityError(), kIdentityNoRemote);
    auto remote = std::make_shared<NoAccess>();
    // The test keeps its own pointer to the same object, so the tokens added further down reach
    // the service through the mode it already has.
    mode.remoteAccess = remote;
    mode.remoteHostID = "host-1234567890";
    ASSERT_TRUE(svc->updateHardwareStatus());
    EXPECT_EQ(status()["error"], "Đang kết nối Token từ xa qua Hub...");
    EXPECT_EQ(status()["remoteHost"], "host-1234567890");

    remote->tokens = {token(1, "R1", "Remote one"), token(2, "R2", "Remote two")};
    // One failed listing must not spoil the refresh: slot 101 still counts as a token and gives
    // the label, but adds no identity, while slot 102 is listed as usual.
    remote->certs[101] = fail("listing failed");
    remote->certs[102] = std::vector<CertificateInfo>{cert("B", "0B", 3)};
    ASSERT_TRUE(svc->updateHardwareStatus());
    Json s = status();
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["slotCount"], 2);
    EXPECT_EQ(s["tokenLabel"], "Remote one");
    EXPECT_EQ(s["certSubject"], "");  // the first token's listing failed
    auto ids = listVNPTIdentities(*svc);
    ASSERT_TRUE(ids);
    // Two tokens and no selection are accepted here, unlike in local mode, where the same
    // situation gives kIdentityManyTokens.
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ((*ids)[0].token.SerialNumber, "R2");
    EXPECT_EQ((*ids)[0].mode, "online");
    EXPECT_FALSE((*ids)[0].local);
}

TEST(TokenIds, UsbTokenIDAndFileIdentityID) {
    TokenInfo t = token(3, "SER");
    // A literal value, so that any change in how the ID is derived fails here, even one that would
    // stay consistent within a single run.
    EXPECT_EQ(usbTokenID(t), "cf507b5e5a89e180b3516fc38bf67fde5c06f54164563c93a8439c45fa8f2bbe");
    vnptIdentity id{t, cert("A", "01", 1), 103, nullptr, nullptr, "local"};
    std::string base = fileIdentityID(id);
    // The prefix "selection:" takes 10 characters, which leaves 64 for the rest.
    EXPECT_EQ(base.size(), 74u);
    EXPECT_TRUE(base.starts_with("selection:"));
    EXPECT_EQ(fileIdentityID(id), base);
    // Edits one field in a copy and tells whether the ID moved. Mode, slot, token serial and raw
    // certificate bytes must each move it; the subject must not, since the raw bytes already stand
    // for the certificate.
    auto changed = [&](auto edit) {
        vnptIdentity other = id;
        edit(other);
        return fileIdentityID(other) != base;
    };
    EXPECT_TRUE(changed([](vnptIdentity& o) { o.mode = "online"; }));
    EXPECT_TRUE(changed([](vnptIdentity& o) { o.slot = 104; }));
    EXPECT_TRUE(changed([](vnptIdentity& o) { o.token.SerialNumber = "X"; }));
    EXPECT_TRUE(changed([](vnptIdentity& o) { o.cert.Raw.push_back(0); }));
    EXPECT_FALSE(changed([](vnptIdentity& o) { o.cert.Subject = "other"; }));
}

// The USB token routes over a service with fake hardware.
class USBRoutes : public Service {
  protected:
    http::Router router;
    http::ServerOptions options = http::ServerOptions{};
    // The ticket manager reads this in place of the real clock, so a test can make tickets age by
    // adding to it, without sleeping.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // One entry for each PIN change that got past the routes' checks, with the token, old PIN and
    // new PIN in the order received. An empty list proves that a refusal never reached the token.
    std::vector<std::tuple<TokenInfo, std::string, std::string>> changes;
    Status changeOutcome;

    void SetUp() override {
        // Must come first, as it creates the svc that the routes are registered with.
        Service::SetUp();
        auto tickets = std::make_shared<pinManager>([this] { return now; });
        registerPINAPI(
            router, svc,
            [this](const TokenInfo& t, const std::string& a, const std::string& b) {
                changes.emplace_back(t, a, b);
                return changeOutcome;
            },
            tickets);
        plug(token(1, "SER1", "Alpha"), {cert("A", "01", 1)});
        // The empty serial number is what makes this row report canIdentify as false in the
        // listing.
        plug(token(2, "", "Beta"), {});
        ASSERT_TRUE(svc->updateHardwareStatus());
    }
    // The default headers satisfy the local-only check. Tests of that check pass their own set,
    // which replaces the defaults entirely.
    http::Response call(std::string method, std::string path, std::string body = "",
                        http::Headers headers = {{"X-Quilla-Local", "1"},
                                                 {"Content-Type", "application/json"}}) {
        http::Request req;
        req.method = std::move(method);
        req.target = std::move(path);
        req.headers = std::move(headers);
        req.body = std::move(body);
        return http::dispatch(options, router, req);
    }
    Json list() {
        auto r = call("GET", "/api/usb-tokens");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(*http::findHeader(r.headers, "Content-Type"), "application/json");
        return *parseJson(r.body);
    }
    Json changePIN(const std::string& ticket) {
        auto r = call("POST", "/api/change-pin",
                      Json{{"ticket", ticket}, {"oldPIN", "123456"}, {"newPIN", "654321"}}.dump());
        // A refused or failed change still answers 200 and carries its outcome in the JSON body.
        // Statuses 400 and 403 are left for malformed requests and for callers the routes do not
        // accept.
        EXPECT_EQ(r.status, 200);
        return *parseJson(r.body);
    }
};

TEST_F(USBRoutes, ListingHandsOutTicketsOnlyWhileCurrent) {
    Json l = list();
    ASSERT_EQ(l["tokens"].size(), 2u);
    EXPECT_EQ(l["selected"], "");
    Json row = l["tokens"][0];
    EXPECT_EQ(row["id"], usbTokenID(hw.tokens[0]));
    EXPECT_EQ(row["ticket"].get<std::string>().size(), 64u);
    EXPECT_EQ(row["label"], "Alpha");
    EXPECT_EQ(row["canIdentify"], true);
    EXPECT_EQ(l["tokens"][1]["canIdentify"], false);
    std::vector<std::string> keys;
    for (auto& [k, v] : row.items()) {
        keys.push_back(k);
    }
    // The order is compared as well, and it is not alphabetical, so the row has to keep its keys
    // in the order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ticket", "label", "manufacturer", "model",
                                              "serial", "canIdentify"}));

    // Selecting has to come before the counter is raised, because a stale snapshot refuses
    // selection. The listing then shows no tokens, and so no tickets, but still names the selected
    // ID.
    ASSERT_TRUE(svc->selectUSB(usbTokenID(hw.tokens[1])));
    hardwareRevision.fetch_add(1);
    l = list();
    EXPECT_TRUE(l["tokens"].is_array());
    EXPECT_EQ(l["tokens"].size(), 0u);
    EXPECT_EQ(l["selected"], usbTokenID(hw.tokens[1]));
}

TEST_F(USBRoutes, Selection) {
    std::string id = usbTokenID(hw.tokens[0]);
    auto r = call("POST", "/api/select-usb", Json{{"id", id}}.dump());
    // Compared as text, not parsed, so the key order and the closing newline are checked too.
    EXPECT_EQ(r.body, "{\"success\":true}\n");
    r = call("POST", "/api/select-usb", R"({"id":"nope"})");
    EXPECT_EQ(r.body,
              "{\"success\":false,\"error\":\"USB không còn kết nối; hãy làm mới danh "
              "sách\"}\n");
    hardwareRevision.fetch_add(1);  // stale snapshot: even a known id is refused
    r = call("POST", "/api/select-usb", Json{{"id", id}}.dump());
    EXPECT_EQ(*parseJson(r.body), (Json{{"success", false}, {"error", kSelectGone}}));
}

TEST_F(USBRoutes, ATicketServesOnceAndExpires) {
    Json l = list();
    // Both tickets come from one listing. The first tests single use; the second is left unused,
    // so that only its age can explain the later refusal.
    std::string t0 = l["tokens"][0]["ticket"], t1 = l["tokens"][1]["ticket"];
    Json ok = changePIN(t0);
    EXPECT_EQ(ok, (Json{{"success", true}, {"message", kPINChanged}}));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(std::get<0>(changes[0]), hw.tokens[0]);
    EXPECT_EQ(std::get<1>(changes[0]), "123456");
    EXPECT_EQ(std::get<2>(changes[0]), "654321");

    Json again = changePIN(t0);
    EXPECT_EQ(again, (Json{{"success", false}, {"error", kTicketExpired}}));
    now += std::chrono::seconds(121);
    EXPECT_EQ(changePIN(t1)["error"], kTicketExpired);
    // A ticket of the right length that was never issued gets the same error as a used or an aged
    // one, so the answer does not tell these cases apart.
    EXPECT_EQ(changePIN(std::string(64, 'a'))["error"], kTicketExpired);
    EXPECT_EQ(changes.size(), 1u);  // nothing else reached the token
}

TEST_F(USBRoutes, AFailedChangeIsReportedAndTheTicketIsGone) {
    std::string t = list()["tokens"][0]["ticket"];
    // The message says that the PIN may already have changed. Sending the old PIN again could then
    // count as a wrong attempt, so the ticket is spent even when the change fails.
    changeOutcome =
        fail("Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại");
    Json r = changePIN(t);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], changeOutcome.error().text());
    EXPECT_EQ(changePIN(t)["error"], kTicketExpired);  // never retried with the same ticket
    EXPECT_EQ(changes.size(), 1u);
}

// The clock stands still, so the tickets go because of their number and not their age: 129
// listings of two tickets leave 258. The clearing has to happen before the new tickets are stored,
// or the last listing would hand out a ticket that is already gone.
TEST_F(USBRoutes, TooManyTicketsAreDropped) {
    for (int i = 0; i < 129; ++i) {
        list();  // two tickets each
    }
    std::string last = list()["tokens"][0]["ticket"];  // 258 were stored: all dropped first
    EXPECT_EQ(changePIN(last)["success"], true);
}

TEST_F(USBRoutes, BadInput) {
    struct Case {
        std::string method, path, body;
        http::Headers headers;
        int status;
        std::string text;
    };
    http::Headers ok = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};
    std::string ticket = list()["tokens"][0]["ticket"];
    // Carries a live ticket, so the cases that send it with wrong headers are refused for the
    // headers alone; with the right ones the change would go ahead.
    std::string goodBody = Json{{"ticket", ticket}, {"oldPIN", "1"}, {"newPIN", "2"}}.dump();
    // Wrong methods, missing or inexact headers and a foreign Origin give 403; unusable bodies
    // give 400. The long select-usb body is well-formed JSON of 7 + 1020 + 2 = 1029 bytes, so its
    // length is what gets it refused, where a short unknown id gets a JSON answer.
    std::vector<Case> cases = {
        {"POST", "/api/usb-tokens", "", ok, 403, "Native app only\n"},
        {"GET", "/api/select-usb", "", ok, 403, "Native app only\n"},
        {"GET", "/api/change-pin", "", ok, 403, "Native app only\n"},
        {"GET", "/api/usb-tokens", "", {}, 403, "Native app only\n"},
        {"GET", "/api/usb-tokens", "", {{"X-Quilla-Local", "true"}}, 403, "Native app only\n"},
        {"POST",
         "/api/change-pin",
         goodBody,
         {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}, {"Origin", "http://a"}},
         403,
         "Native app only\n"},
        {"POST", "/api/change-pin", goodBody, {{"X-Quilla-Local", "1"}}, 403, "Native app only\n"},
        {"POST",
         "/api/change-pin",
         goodBody,
         {{"X-Quilla-Local", "1"}, {"Content-Type", "text/plain"}},
         403,
         "Native app only\n"},
        {"POST", "/api/change-pin", "{\"ticket\":", ok, 400, "Invalid request\n"},
        {"POST", "/api/change-pin", "[1,2]", ok, 400, "Invalid request\n"},
        {"POST", "/api/change-pin", R"({"ticket":1})", ok, 400, "Invalid request\n"},
        {"POST", "/api/change-pin", "{\"oldPIN\":\"\xff\"}", ok, 400, "Invalid request\n"},
        {"POST", "/api/change-pin", std::string(8193, ' '), ok, 400, "Invalid request\n"},
        {"POST", "/api/select-usb", "{\"id\":\"" + std::string(1020, 'a') + "\"}", ok, 400,
         "Invalid request\n"},
        {"POST", "/api/select-usb", "nope", ok, 400, "Invalid request\n"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(r.body, c.text) << c.method << " " << c.path;
    }
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(changePIN(ticket)["success"], true);  // the ticket was never used up by a refusal
}

// The real PIN change behind the route waits for the token lock as long as the
// service's timings say (the agent's own wait is 10 s), then reports the token
// busy; it never reaches a worker while a signing holds the token.
TEST(USBRoutesTimings, ThePINChangeWaitsForTheTokenLockAsTheServiceSays) {
    using namespace std::chrono_literals;
    // Pins the default, which matches the agent's wait. That is why the test then sets a much
    // shorter value: with equal waits it could not tell which of the two was used.
    EXPECT_EQ(TokenServiceTimings{}.token.lockWait, 10s);
    FakeHardware hw;
    hw.tokens.push_back(token(1, "SER1", "Alpha"));
    TokenServiceHooks hooks;
    hooks.newTokenReader = [&hw](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        return std::make_shared<FakeRouter>(hw);
    };
    hooks.signingMode = [] { return SigningModeView{}; };
    TokenServiceTimings timings;
    timings.token.lockWait = 200ms;
    auto svc = std::make_shared<TokenService>("/x.so", hooks, timings);
    ASSERT_TRUE(svc->updateHardwareStatus());
    http::Router router;
    // Registered without a change function or ticket manager, unlike in the fixture, so the real
    // PIN change runs behind the route.
    registerPINAPI(router, svc);
    auto call = [&](std::string method, std::string path, std::string body) {
        http::Request req;
        req.method = std::move(method);
        req.target = std::move(path);
        req.headers = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};
        req.body = std::move(body);
        return http::dispatch(http::ServerOptions{}, router, req);
    };
    Json listed = *parseJson(call("GET", "/api/usb-tokens", "").body);
    std::string ticket = listed["tokens"][0]["ticket"];

    std::unique_lock held(tokenModuleMu);  // a signing holds the token
    auto start = std::chrono::steady_clock::now();
    auto r = call("POST", "/api/change-pin",
                  Json{{"ticket", ticket}, {"oldPIN", "123456"}, {"newPIN", "654321"}}.dump());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(*parseJson(r.body), (Json{{"success", false}, {"error", kPINBusy}})) << r.body;
    // The lower bound shows that the call did wait for the lock instead of giving up at once; the
    // upper one rules out the 10 s wait while leaving room for a slow machine.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s) << "the agent's own 10 s wait, not the service's";
    // A busy refusal must leave no interaction counted, since an open one would go on holding back
    // hardware refreshes.
    EXPECT_EQ(tokenInteractions.load(), 0);
}

}  // namespace
}  // namespace quilla

namespace quilla {
namespace {

// The poller over a fake router that counts its scans. The state is shared
// with the poller's thread, which outlives the test body.
struct CountingHardware {
    // Atomic because the poller's thread increments it while the test thread reads it.
    std::atomic<int> scans{0};
    TokenInfo token = [] {
        TokenInfo t;
        t.SlotID = 1;
        t.Label = "Counted";
        return t;
    }();
};

class CountingRouter : public LocalTokenRouter {
  public:
    explicit CountingRouter(std::shared_ptr<CountingHardware> hw) : hw_(std::move(hw)) {}
    Result<std::vector<TokenInfo>> ScanTokens() override {
        ++hw_->scans;
        return std::vector<TokenInfo>{hw_->token};
    }
    bool scanYielded(const Error&) const override { return false; }
    std::vector<CertificateInfo> scannedCertificates(uint64_t) override { return {}; }
    void Close() override {}
    // Enough for tests that count scans and read the status and view, without listing identities
    // or signing.
    std::shared_ptr<TokenAccess> access() override { return nullptr; }

  private:
    std::shared_ptr<CountingHardware> hw_;
};

// Waits until `ready` holds, at most `limit` (stretched by testTime()).
template <typename F>
bool waitUntil(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // without sleeping, even when the time is up.
    auto end = test::testDeadline(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr auto kTick = std::chrono::milliseconds(50);

// The reader hook copies the shared pointer and hands it to each router, so the counter stays
// alive for as long as the poller can still scan. One short tick serves as both poll interval and
// settling time, which keeps the tests fast.
std::shared_ptr<TokenService> countingService(std::shared_ptr<CountingHardware> hw) {
    TokenServiceHooks hooks;
    hooks.newTokenReader = [hw](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        return std::make_shared<CountingRouter>(hw);
    };
    hooks.signingMode = [] { return SigningModeView{}; };
    TokenServiceTimings timings;
    timings.pollTick = kTick;
    timings.changeSettle = kTick;
    auto svc = std::make_shared<TokenService>("/x.so", hooks, timings);
    svc->startStatusPoller();
    return svc;
}

TEST(StatusPoller, ABurstOfChangesMakesOneRefresh) {
    auto hw = std::make_shared<CountingHardware>();
    auto svc = countingService(hw);
    // The start-up refresh has to be over before the burst begins, or the two could merge and the
    // expected second scan would never come.
    ASSERT_TRUE(waitUntil([&] { return hw->scans == 1; }));  // the refresh at start
    for (int i = 0; i < 3; ++i) {
        // The counter goes up before the nudge, so a poller woken by it already finds the change.
        hardwareRevision.fetch_add(1);
        smartCardChanges.nudge();
    }
    ASSERT_TRUE(waitUntil([&] { return hw->scans == 2; }));
    // The burst was one refresh: after several more ticks there is still no third.
    std::this_thread::sleep_for(6 * kTick);
    EXPECT_EQ(hw->scans, 2);
    auto ids = svc->usbView();
    // The one refresh covered all three increments; had it recorded an earlier revision, the view
    // would count as stale.
    EXPECT_TRUE(ids.current);
}

TEST(StatusPoller, NoScanWhileATokenInteractionRuns) {
    auto hw = std::make_shared<CountingHardware>();
    // Opened before the service starts, because the poller could otherwise finish its first scan
    // before the hold is in place.
    std::optional<TokenInteractionScope> signing(std::in_place);  // runs when the service starts
    auto svc = countingService(hw);
    // Six ticks are 300 ms, time for several polls, so a count of zero means they were held back
    // and not merely late.
    std::this_thread::sleep_for(6 * kTick);
    EXPECT_EQ(hw->scans, 0);  // the first refresh is held back, still pending
    EXPECT_EQ(toJson(svc->GetStatus())["scanning"], true);
    signing.reset();
    EXPECT_TRUE(waitUntil([&] { return hw->scans == 1; }));  // at the next tick
}

}  // namespace
}  // namespace quilla
