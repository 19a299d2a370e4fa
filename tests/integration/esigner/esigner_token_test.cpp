// The eSigner commands signing on a SoftHSM token through the token router and
// the signers (this program is also the token worker), every result checked
// by a tool outside this repository: raw signatures by openssl, tax
// declarations by xmlsec1, PDFs by pdfsig and the helper's --verify. The PIN
// prompt is the real gated run with a stand-in prompt window.
#include <gtest/gtest.h>

#include "bridges/esigner/commands.hpp"
#include "bridges/esigner/files.hpp"
#include "platform/prompt_tools.hpp"
#include "service/pdf_helper_client.hpp"
#include "support/codec.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/pdf_samples.hpp"
#include "support/signature_checks.hpp"
#include "support/softhsm.hpp"
#include "support/stand_in.hpp"
#include "token/reader.hpp"

namespace quilla {
namespace {

// Throws if the field is no text, so the tests look at SUCCESS before they decode.
Bytes unb64(const Json& v) {
    auto d = base64Decode(v.get<std::string>());
    EXPECT_TRUE(d);
    return d ? *d : Bytes{};
}

std::string b64(std::string_view s) {
    return base64Encode(s);
}

// Two identities on one SoftHSM token: one whose certificate was signed with
// SHA-256 (id 01), one with SHA-1 (id 02).
class ESignerOnToken : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", home.path());
        test::IdentityOptions o;
        sha256 = test::makeIdentity(files.path(), "sha256", o);
        // The same options are changed after the first identity is made, so the first keeps the
        // defaults and the second differs in digest, serial and subject.
        o.digest = "sha1";
        o.serialHex = "0B";
        o.subject = {{"CN", "SHA-1 signer"}, {"UID", "MST:0300000001"}};
        sha1 = test::makeIdentity(files.path(), "sha1", o);
        token.importIdentity(sha256, "01");
        token.importIdentity(sha1, "02");
        token.activate();
        auto r = newTokenReaderFromPaths({test::kSoftHsmModule}, test::stretchedTokenTimings());
        ASSERT_TRUE(r) << r.error().text();
        reader = *r;
        // One token holds both certificates, so the two identities share a slot and a reader and
        // differ in their certificate.
        auto tokens = reader->ScanTokens();
        ASSERT_TRUE(tokens && tokens->size() == 1);
        for (const CertificateInfo& c : reader->scannedCertificates(tokens->front().SlotID)) {
            identities.push_back(
                {tokens->front(), c, tokens->front().SlotID, reader, nullptr, "local"});
        }
        ASSERT_EQ(identities.size(), 2u);

        prompt.emplace("native-prompt");
        setPromptToolsForTesting(PromptTools{{prompt->path()}, "/nonexistent/zenity"});
        // Starts from the real hooks and replaces two of them, so the PIN prompt and the signing
        // stay those of the program.
        hooks = defaultESignerHooks();
        // Returns the member as it is at the time of the call, so a test that refills identities
        // changes what the next request sees.
        hooks.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> {
            return identities;
        };
        // Chooses by the ID on the token and not by position, because the order of a scan is not
        // fixed here. With chosenID 2 it looks for the one-byte ID 02 and returns the index where
        // that stands; an ID not in the list fails the request.
        hooks.choose = [this](const std::vector<vnptIdentity>& list) -> Result<int64_t> {
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].cert.ID == Bytes{chosenID}) {
                    return static_cast<int64_t>(i);
                }
            }
            return fail("not listed");
        };
        TokenServiceHooks th;
        // Fails on purpose: the listed identities already carry their reader, and a request that
        // tried to open another one would show up as an error.
        th.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("not used");
        };
        th.signingMode = [] { return SigningModeView{}; };
        svc = std::make_shared<TokenService>("/x.so", th);
    }
    void TearDown() override {
        waitForDetachedAlerts();
        setPromptToolsForTesting(std::nullopt);
    }

    // One request; the stand-in prompt answers `pins` in turn.
    Json run(const Json& request, uint8_t chosen, std::vector<std::string> pins = {"123456"}) {
        // Replies are numbered from the runs counted so far: with promptRuns at 2, one PIN answers
        // run 3. With an empty list nothing is queued, for tests that script the prompt
        // themselves.
        chosenID = chosen;
        for (const std::string& pin : pins) {
            prompt->reply(++promptRuns, "PIN:" + pin + "\n");
        }
        return handleESignerRequest(request, *svc, nullptr, false, hooks);
    }

    // Any ID other than 1 gives the SHA-1 identity, so a test with a third certificate has to keep
    // its own.
    const test::TestIdentity& identityOf(uint8_t id) const { return id == 1 ? sha256 : sha1; }

    test::TempDir home, files;
    test::EnvGuard env;
    test::SoftHsmToken token;
    test::TestIdentity sha256, sha1;
    std::shared_ptr<TokenReader> reader;
    std::vector<vnptIdentity> identities;
    std::optional<test::StandIn> prompt;
    int promptRuns = 0;
    uint8_t chosenID = 1;
    ESignerHooks hooks;
    std::shared_ptr<TokenService> svc;
};

TEST_F(ESignerOnToken, RawSignaturesVerifyWithOpenssl) {
    struct Case {
        std::string code;
        uint8_t id;
        std::string digest;
    };
    // The first three cases follow the certificate's digest. The CER_001 pair keeps SHA-1 for both
    // identities, which the first of the two shows against a SHA-256 certificate.
    const std::vector<Case> cases = {
        {"ONLINE_SUBMIT_SIGNING_001", 1, "sha256"},
        {"ONLINE_SUBMIT_SIGNING_001", 2, "sha1"},
        {"ONLINE_XML_CER_001", 1, "sha256"},
        {"CER_001", 1, "sha1"},  // SHA-1 whatever the certificate
        {"CER_001", 2, "sha1"},
    };
    const std::vector<std::string> data = {"tờ khai 1", std::string(5000, 'x')};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + std::to_string(c.id));
        std::string value = b64(data[0]);
        if (c.code == "ONLINE_SUBMIT_SIGNING_001") {
            value += "," + b64(data[1]);
        }
        Json r = run({{"CODE", c.code}, {"BASE64_VALUE", value}}, c.id);
        ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
        EXPECT_EQ(unb64(r["CERT"]), stringToBytes(identityOf(c.id).der));
        std::string content = r["SIGNED_CONTENT"];
        // At most two items were sent, so one search is enough. Without a comma substr takes the
        // whole text and the list keeps one part.
        size_t comma = content.find(',');
        std::vector<std::string> parts = {content.substr(0, comma)};
        if (comma != std::string::npos) {
            parts.push_back(content.substr(comma + 1));
        }
        ASSERT_EQ(parts.size(), c.code == "ONLINE_SUBMIT_SIGNING_001" ? 2u : 1u);
        for (size_t i = 0; i < parts.size(); ++i) {
            auto v = test::opensslVerify(c.digest, data[i], unb64(Json(parts[i])),
                                         identityOf(c.id).certPem);
            EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
        }
    }
    // One PIN prompt per request, with the certificate's subject and the purpose.
    ASSERT_EQ(prompt->runs(), static_cast<int>(cases.size()));
    auto args = prompt->args(1);
    // Four options with their values, so the values stand at the odd positions; checked with
    // ASSERT because the lines below index into the list.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[1], "Nguy\xE1\xBB\x85n V\xC4\x83n A");
    EXPECT_EQ(args[5], "Thuế điện tử · ONLINE_SUBMIT_SIGNING_001 · 2 tài liệu");
    EXPECT_EQ(args[7], "local");
}

TEST_F(ESignerOnToken, TaxDeclarationsVerifyWithXmlsec) {
    const std::string bank = "<NH><DKY><B>ngân hàng</B></DKY></NH>";
    const std::string tax = "<TK><TTIN><C>thuế</C></TTIN><KHAC/></TK>";
    for (uint8_t id : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(int(id));
        // The value holds two bank documents joined by a comma, then "@" and the tax document.
        // BANK_SIGN_PATH names the element to sign before the "@", GDT_SIGN_PATH the one after it.
        Json r = run({{"CODE", "NTDT_CER_002"},
                      {"NTDT_SIGN_CODE", "05"},
                      {"BASE64_VALUE", b64(bank) + "," + b64(bank) + "@" + b64(tax)},
                      {"BANK_SIGN_PATH", "/NH/DKY"},
                      {"GDT_SIGN_PATH", "/TK/TTIN"}},
                     id);
        ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
        std::string content = r["SIGNED_CONTENT"];
        // The reply keeps the request's layout. Neither separator can occur in base64, so the
        // first comma and the first "@" are the real ones, and the middle part is the at - comma -
        // 1 characters between them.
        size_t comma = content.find(','), at = content.find('@');
        ASSERT_TRUE(comma != std::string::npos && at != std::string::npos && comma < at);
        const std::vector<std::string> parts = {content.substr(0, comma),
                                                content.substr(comma + 1, at - comma - 1),
                                                content.substr(at + 1)};
        for (const std::string& part : parts) {
            std::string doc = bytesToString(unb64(Json(part)));
            auto v = test::xmlsecVerify(doc, identityOf(id).certPem);
            EXPECT_EQ(v.exitCode, 0) << v.err << doc;
            // The signature method has to follow the certificate. The two names sit under
            // different namespaces in the XML signature standards, which is why the searched texts
            // differ before the "#" as well.
            EXPECT_NE(doc.find(id == 1 ? "xmldsig-more#rsa-sha256" : "xmldsig#rsa-sha1"),
                      std::string::npos);
        }
    }
}

// Here the token itself rejects the PIN, so the retry is tested against a real refusal and not a
// scripted one.
TEST_F(ESignerOnToken, AWrongPinIsAskedAgainOnTheRealToken) {
    // Run 2 is the wrong-PIN alert (its output is not read).
    prompt->reply(1, "PIN:000000\n");
    prompt->reply(3, "PIN:123456\n");
    // Set by hand to the three runs scripted above, and run() gets an empty list so that it does
    // not queue a fourth.
    promptRuns = 3;
    Json r = run({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("x")}}, 1, {});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    // The alert is detached and may end after the reply, so it is awaited before the runs are
    // counted.
    waitForDetachedAlerts();
    // PIN, the wrong-PIN alert, PIN again.
    ASSERT_EQ(prompt->runs(), 3);
    EXPECT_EQ(prompt->args(2).at(0), "--alert");
    EXPECT_EQ(prompt->args(3).at(0), "--company");
    EXPECT_EQ(test::opensslVerify("sha1", "x", unb64(r["SIGNED_CONTENT"]), sha256.certPem).exitCode,
              0);

    // A cancelled prompt signs nothing.
    prompt->reply(4, "CANCELLED\n");
    // Called directly because run() would queue a PIN. The cancel must come back as an error and
    // not lead to another question.
    r = handleESignerRequest({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("x")}}, *svc, nullptr,
                             false, hooks);
    EXPECT_EQ(r["ERROR"], "Người dùng đã hủy nhập mã PIN.");
}

TEST_F(ESignerOnToken, ChosenFilesSignedThroughTheFileSession) {
    test::TempDir user, work;
    esFileSession session;
    // The copied hooks still refer to the fixture, so chosenID goes on deciding which certificate
    // signs.
    session.hooks = hooks;
    session.tempParent = work.path();
    std::string chosen;
    // Reads the variable at each call, so a test picks another file by assigning to chosen before
    // the request.
    session.chooser = [&](bool) -> Result<std::string> { return chosen; };
    auto request = [&](Json r) { return session.handle(r, *svc); };

    chosen = user.file("to khai.pdf");
    test::writeFile(chosen, test::makeSamplePdf());
    Json picked = request({{"CODE", "CHOOSE_FILE"}});
    ASSERT_EQ(picked["TKHAI_FORMAT"], "1") << picked.dump();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The rounds use different certificates: the SHA-256 identity signs first, and the SHA-1
        // identity then signs the result. Both signatures have to be valid after round 2, so the
        // second must leave the first intact.
        chosenID = round == 1 ? 1 : 2;
        prompt->reply(++promptRuns, "PIN:123456\n");
        Json r = request({{"CODE", "OFFLINE_SIGN_002"},
                          {"URL_FILE_NAME", picked["FULL_PATH_URL"]},
                          {"LOAI_HSO", "1"}});
        ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
        std::string pdf = bytesToString(unb64(r["SIGNED_PDF"]));
        EXPECT_EQ(test::readFile(picked["FULL_PATH_URL"]), pdf);
        auto check = test::checkSignedPdf(pdf);
        EXPECT_EQ(check.validSignatures, round) << check.report;
        EXPECT_TRUE(check.wholeDocument) << check.report;
        // A second opinion beside pdfsig: the helper has to find the same number of signatures,
        // each valid, and the document covered.
        Json inspected = test::pdfHelperInspect(pdf);
        ASSERT_TRUE(inspected.is_object());
        EXPECT_EQ(inspected["covered"], true);
        ASSERT_EQ(inspected["signatures"].size(), static_cast<size_t>(round));
        for (const Json& s : inspected["signatures"]) {
            EXPECT_EQ(s["valid"], true) << s.dump();
        }
    }

    chosen = user.file("phu luc.xls");
    test::writeFile(chosen, "excel bytes");
    picked = request({{"CODE", "JFU_PLUC_001"}});
    ASSERT_EQ(picked["TKHAI_FORMAT"], "5");
    chosenID = 2;
    prompt->reply(++promptRuns, "PIN:123456\n");
    // A file that is no PDF gets a separate signature in SIGNATURE, which openssl checks against
    // the bytes of the chosen file. The digest is SHA-1 because identity 2 signs.
    Json r = request({{"CODE", "OFFLINE_SIGN_002"},
                      {"URL_FILE_NAME", picked["FULL_PATH_URL"]},
                      {"LOAI_HSO", "2"}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    auto v = test::opensslVerify("sha1", "excel bytes", unb64(r["SIGNATURE"]), sha1.certPem);
    EXPECT_EQ(v.exitCode, 0) << v.err;
}

// What no PIN could get signed is answered before the PIN window, with the
// reply the signing would have ended in.
TEST_F(ESignerOnToken, WhatNoPinCanSignIsRefusedBeforeThePinWindow) {
    // A third certificate, signed by its authority with SHA-384.
    test::IdentityOptions o;
    o.digest = "sha384";
    o.serialHex = "0C";
    o.subject = {{"CN", "SHA-384 signer"}, {"UID", "MST:0300000002"}};
    test::TestIdentity sha384 = test::makeIdentity(files.path(), "sha384", o);
    token.importIdentity(sha384, "03");
    // The certificate was added after SetUp had scanned the token, so a new scan is needed. The
    // list is cleared first, or the two earlier identities would be in it twice.
    auto tokens = reader->ScanTokens();
    ASSERT_TRUE(tokens && tokens->size() == 1);
    identities.clear();
    for (const CertificateInfo& c : reader->scannedCertificates(tokens->front().SlotID)) {
        identities.push_back(
            {tokens->front(), c, tokens->front().SlotID, reader, nullptr, "local"});
    }
    ASSERT_EQ(identities.size(), 3u);

    const std::string notOwnHash = "Lỗi ký số: eSigner XML hỗ trợ chứng thư RSA SHA-256 hoặc SHA-1";
    const std::string tax = "<TK><TTIN><C>thuế</C></TTIN></TK>";
    struct Case {
        const char* name;
        Json request;
    } cases[] = {
        {"a raw item", {{"CODE", "ONLINE_XML_CER_001"}, {"BASE64_VALUE", b64("dữ liệu")}}},
        {"a list of raw items",
         {{"CODE", "ONLINE_SUBMIT_SIGNING_001"}, {"BASE64_VALUE", b64("a") + "," + b64("b")}}},
        {"a tax declaration",
         {{"CODE", "NTDT_CER_001"}, {"BASE64_VALUE", b64(tax)}, {"GDT_SIGN_PATH", "/TK/TTIN"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chosenID = 3;
        // Called without queuing a PIN, which leaves promptRuns at 0. The signing after the loop
        // then gets its reply as run 1, the first prompt of this test.
        Json r = handleESignerRequest(c.request, *svc, nullptr, false, hooks);
        EXPECT_EQ(r["SUCCESS"], "FALSE");
        EXPECT_EQ(r["ERROR"], notOwnHash) << r.dump();
    }
    EXPECT_EQ(prompt->runs(), 0);
    // CER_001 hashes with SHA-1 whatever the certificate: it signs.
    Json r = run({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("x")}}, 3);
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    EXPECT_EQ(test::opensslVerify("sha1", "x", unb64(r["SIGNED_CONTENT"]), sha384.certPem).exitCode,
              0);
    EXPECT_EQ(prompt->runs(), 1);
}

TEST_F(ESignerOnToken, ACopyThePdfHelperCannotSignIsRefusedBeforeThePinWindow) {
    test::TempDir user, work;
    esFileSession session;
    session.hooks = hooks;
    session.tempParent = work.path();
    std::string chosen;
    session.chooser = [&](bool) -> Result<std::string> { return chosen; };
    // Signs whatever copy the given choice produced, so the same copy can be sent a second time.
    auto sign = [&](const Json& picked) {
        return session.handle({{"CODE", "OFFLINE_SIGN_002"},
                               {"URL_FILE_NAME", picked["FULL_PATH_URL"]},
                               {"LOAI_HSO", "1"}},
                              *svc);
    };

    // Begins as a PDF, but has no cross-reference to read it by (a download
    // cut short).
    std::string pdf = test::makeSamplePdf();
    chosen = user.file("cut short.pdf");
    // The first half keeps the PDF header, which is enough to be chosen with format 1. The
    // startxref entry stands at the end of a PDF and is cut off, so the fault comes to light when
    // signing is asked for.
    test::writeFile(chosen, pdf.substr(0, pdf.size() / 2));
    Json picked = session.handle({{"CODE", "CHOOSE_FILE"}}, *svc);
    ASSERT_EQ(picked["TKHAI_FORMAT"], "1") << picked.dump();
    Json r = sign(picked);
    EXPECT_EQ(r["SUCCESS"], "FALSE");
    EXPECT_EQ(r["ERROR"], "Lỗi ký số: PDF: can't find startxref") << r.dump();
    EXPECT_EQ(prompt->runs(), 0);

    // A PDF of exactly 20 MiB signs once; the signed copy is larger than any
    // PDF the helper takes, so a second signing is refused before the PIN.
    chosen = user.file("lon.pdf");
    // The limit itself is allowed. Signing makes the copy larger than kMaxPDFSize, which the
    // ASSERT_GT below confirms before the second attempt relies on it.
    test::writeFile(chosen, test::makeSamplePdf({.exactSize = kMaxPDFSize}));
    picked = session.handle({{"CODE", "CHOOSE_FILE"}}, *svc);
    ASSERT_EQ(picked["TKHAI_FORMAT"], "1") << picked.dump();
    chosenID = 1;
    prompt->reply(++promptRuns, "PIN:123456\n");
    r = sign(picked);
    // The reply carries more than 20 MB of base64, so a failure message shows just its first 500
    // characters.
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump().substr(0, 500);
    ASSERT_GT(test::readFile(picked["FULL_PATH_URL"]).size(), kMaxPDFSize);
    EXPECT_EQ(prompt->runs(), 1);
    // No reply is queued for this attempt, and the run count staying at 1 shows that the size was
    // refused before a prompt opened.
    r = sign(picked);
    EXPECT_EQ(r["SUCCESS"], "FALSE");
    EXPECT_EQ(r["ERROR"], "Lỗi ký số: PDF phải có kích thước từ 1 byte đến 20 MB") << r.dump();
    EXPECT_EQ(prompt->runs(), 1);
}

}  // namespace
}  // namespace quilla
