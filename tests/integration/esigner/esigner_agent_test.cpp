// The eSigner port of the real agent, each case in network and mount
// namespaces of its own with its own HOME, a SoftHSM token, a stand-in prompt
// and picker beside a copy of the agent, and a stand-in file dialog mounted
// over /usr/bin/zenity (in this case's mount namespace only). A portal-shaped
// WebSocket client of the tests' own speaks to 8768; every signature is
// checked by openssl, xmlsec1 or pdfsig.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/agent.hpp"
#include "support/codec.hpp"
#include "support/listener.hpp"
#include "support/pdf_samples.hpp"
#include "support/raw_http.hpp"
#include "support/signature_checks.hpp"
#include "support/ws_test_client.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Adjacent literals join into one text, so the log has to hold this whole sentence unbroken. The
// two port numbers are part of it, and a change of either port or of the wording has to be made
// here too.
constexpr const char* kCannotOpenPorts =
    "⚠️ [ESIGNER-WS] Không thể mở cổng 8768/8769 (Có thể đã có ứng dụng "
    "eSigner "
    "khác "
    "chạy)";
// Expected in ERROR and in MESSAGE when a binary frame is refused, and in ERROR for each text
// message that is not a JSON object.
constexpr const char* kInvalidJSON = "Yêu cầu phải là JSON text hợp lệ";
constexpr const char* kBusy = "Đang có yêu cầu ký khác; vui lòng chờ yêu cầu đó kết thúc";

// The tests sign this at /HSoThueDTu/HSoKhaiThue and then look for the ct21 element unchanged in
// the result. Sent without GDT_SIGN_PATH, the same document has to be refused, so that refusal
// cannot be blamed on the XML.
const std::string kTaxDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HSoThueDTu><HSoKhaiThue><TTinChung><MST>0101234567</MST><Ten>Công ty Mẫu</Ten>"
    "</TTinChung><CTieuTKhaiChinh><ct21>1000</ct21></CTieuTKhaiChinh></HSoKhaiThue>"
    "<CKyDTu/></HSoThueDTu>\n";

std::string b64(std::string_view s) {
    return base64Encode(s);
}

// A reply field that is missing or no text becomes a failed result here instead of an exception.
// The function returns a value, so it can use EXPECT but not ASSERT; after a failure it hands back
// empty bytes and the caller's own comparison fails as well.
Bytes unb64(const Json& v) {
    auto d = v.is_string() ? base64Decode(v.get<std::string>()) : Result<Bytes>(fail("no text"));
    EXPECT_TRUE(d) << v.dump();
    return d ? *d : Bytes{};
}

// lstat looks at a symbolic link itself, not at its target. The mask 07777 keeps the setuid,
// setgid and sticky bits beside the permissions, so a comparison with 0700 also shows that none of
// those is set. If lstat fails, the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class ESignerPort : public ::testing::Test {
  protected:
    // The agent with a private temporary folder; `zenityStandIn` mounts the
    // stand-in dialog over /usr/bin/zenity first.
    void start(bool zenityStandIn = false) {
        // The folder has to exist before the agent gets it as TMPDIR, and workingFolders() throws
        // if it is missing.
        fs::create_directories(tmp);
        if (zenityStandIn) {
            zenity.emplace("zenity");
            std::string wrapper = agent.home.file("zenity-wrapper");
            writeFile(wrapper, "#!/bin/sh\nexec '" + zenity->path() + "' \"$@\"\n");
            ::chmod(wrapper.c_str(), 0755);
            // A bind mount shows the wrapper with its own mode, hence the chmod above, and needs
            // an existing /usr/bin/zenity to cover. ASSERT leaves start() alone on failure, not
            // the test that called it: the test goes on without a running agent.
            auto m = runCommand({"mount", "--bind", wrapper, "/usr/bin/zenity"});
            ASSERT_EQ(m.exitCode, 0) << m.err;
        }
        // Started last, so that the dialog is already covered and the temporary folder is already
        // there when the agent first looks for them.
        agent.start({.standIns = true, .env = {{"TMPDIR", tmp}}});
    }

    // A failed connection is recorded with the agent's log and gives a null pointer, so each
    // caller asserts the pointer before using it.
    std::unique_ptr<WsTestClient> connect(uint16_t port = 8768,
                                          const std::string& target = "/plugin/sign") {
        auto c = WsTestClient::connect(port, target);
        EXPECT_TRUE(c) << (c ? "" : c.error().text()) << agent.log();
        return c ? std::move(*c) : nullptr;
    }

    // The working folders now in the agent's temporary folder.
    std::vector<std::string> workingFolders() const {
        // Other entries in the temporary folder are passed over by name. The order of the result
        // is whatever the directory gives, so tests use front() only after checking that there is
        // one folder.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp)) {
            if (e.path().filename().string().starts_with("quilla-esigner-")) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }

    // Must stay declared before tmp, whose initializer reads agent.home; members are initialized
    // in the order of declaration.
    AgentProcess agent;
    std::string tmp = agent.home.file("tmp");
    // Empty unless start(true) ran, so a test that scripts the dialog has to call that first.
    std::optional<StandIn> zenity;
};

// One run through the commands that need no file: version, certificate, raw signatures and a tax
// declaration. The certificate part comes first because it asserts that no PIN was asked before
// the first signing.
TEST_F(ESignerPort, CertificateRawSignaturesAndTaxDeclarations) {
    start();
    agent.waitForScan();
    auto ws = connect();
    ASSERT_TRUE(ws);

    // The code is sent in lower case and comes back in upper case. The whole object is compared,
    // so an added field fails the test just as a changed one does.
    EXPECT_EQ(ws->request({{"CODE", "check_version"}}), Json({{"CODE", "CHECK_VERSION"},
                                                              {"IS_UPDATE", "N"},
                                                              {"RESULT", "SUCC"},
                                                              {"SUCCESS", "TRUE"}}));
    Json cert = ws->request({{"CODE", "CER_002"}});
    ASSERT_EQ(cert["SUCCESS"], "TRUE") << cert.dump();
    EXPECT_EQ(unb64(cert["CERT"]), stringToBytes(agent.identity.der));
    // The serial is upper-case hex without a padding zero: seven digits here, and in the picker
    // test the serial made from 0B is reported as B.
    EXPECT_EQ(cert["HEX_SERIAL"], "A1B2C3D");
    EXPECT_EQ(cert["STATUS"], true);
    EXPECT_EQ(cert["PIN_CODE"], "");
    EXPECT_NE(cert["CERT_SUBJECT"].get<std::string>().find("UID=MST:0101234567"), std::string::npos)
        << cert.dump();
    EXPECT_EQ(cert["NGAY_HHAN"].get<std::string>().size(), 10u);
    // The chain is one certificate in a SEQUENCE.
    Bytes chain = unb64(cert["CERT_CHAIN"]);
    // Has to be an ASSERT: with a chain shorter than the certificate, the unsigned subtraction
    // below would wrap and substr would throw. 0x30 is the DER tag of a SEQUENCE, and the
    // certificate has to be the last thing inside it.
    ASSERT_GT(chain.size(), agent.identity.der.size());
    EXPECT_EQ(chain[0], 0x30);
    EXPECT_EQ(bytesToString(chain).substr(chain.size() - agent.identity.der.size()),
              agent.identity.der);
    EXPECT_EQ(agent.prompt().runs(), 0) << "a certificate query asks for no PIN";

    // Raw items: SHA-1 for CER_001, the certificate's own SHA-256 otherwise.
    for (int run = 1; run <= 3; ++run) {
        // One reply for each signing request of this test: run 1 is CER_001, run 2 the list of
        // three items, run 3 the tax declaration.
        agent.prompt().reply(run, "PIN:123456\n");
    }
    Json r = ws->request({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("tờ khai")}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    auto v = opensslVerify("sha1", "tờ khai", unb64(r["SIGNED_CONTENT"]), agent.identity.certPem);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;

    // The middle item makes the message large: 70000 bytes become 93336 base64 characters, more
    // than the 65535 that a 16-bit WebSocket frame length can express. The short items around it
    // show that the order of the results is kept.
    const std::vector<std::string> items = {"một", std::string(70000, 'x'), "ba"};
    r = ws->request({{"CODE", "ONLINE_SUBMIT_SIGNING_001"},
                     {"BASE64_VALUE", b64(items[0]) + "," + b64(items[1]) + "," + b64(items[2])},
                     {"TIN_VALID", "0101234567"}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    std::string joined = r["SIGNED_CONTENT"];
    std::vector<std::string> parts;
    // Base64 has no comma, so each comma is a separator. For "A,B" the first pass takes "A" and
    // moves on to index 2; the second finds no comma, and substr cuts the huge count down to what
    // is left, "B". A trailing comma would add an empty part and fail the count below.
    for (size_t from = 0;;) {
        size_t comma = joined.find(',', from);
        parts.push_back(joined.substr(from, comma - from));
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    ASSERT_EQ(parts.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        v = opensslVerify("sha256", items[i], unb64(Json(parts[i])), agent.identity.certPem);
        EXPECT_EQ(v.exitCode, 0) << i << v.out << v.err;
    }
    // Run 2 signed three items with one prompt, which names the command and the number of
    // documents. The company is taken from run 1, so this line also requires both prompts to show
    // the same name. The positions matter elsewhere: index 5 is the text after --invoice-id.
    EXPECT_EQ(
        agent.prompt().args(2),
        (std::vector<std::string>{
            "--company", agent.prompt().args(1)[1], "--tax-code", "0101234567", "--invoice-id",
            "Thuế điện tử · ONLINE_SUBMIT_SIGNING_001 · 3 tài liệu", "--sign-mode", "local"}));

    // A tax declaration, through the "/sign" path.
    auto other = connect(8768, "/sign");
    ASSERT_TRUE(other);
    r = other->request({{"CODE", "NTDT_CER_001"},
                        {"BASE64_VALUE", b64(kTaxDeclaration)},
                        {"GDT_SIGN_PATH", "/HSoThueDTu/HSoKhaiThue"}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    std::string signedXml = bytesToString(unb64(r["SIGNED_CONTENT"]));
    // xmlsec1 accepts the signature against the certificate; the search after it makes sure that
    // the declared figure is still in the signed document.
    auto x = xmlsecVerify(signedXml, agent.identity.certPem);
    EXPECT_EQ(x.exitCode, 0) << x.err << signedXml;
    EXPECT_NE(signedXml.find("<ct21>1000</ct21>"), std::string::npos);

    // Three signing requests, three prompts: neither the version nor the certificate query added
    // one. The log is searched after the last signing, when the PIN has passed through the agent
    // three times.
    EXPECT_EQ(agent.prompt().runs(), 3);
    EXPECT_EQ(agent.log().find("123456"), std::string::npos) << "the PIN reached the log";
    EXPECT_NE(agent.log().find(
                  "🏛️ [ESIGNER-WS] Tương thích Tổng cục Thuế (eSigner Bridge) đang "
                  "lắng nghe tại ws://127.0.0.1:8768/plugin/sign"),
              std::string::npos);
    EXPECT_TRUE(agent.logShows("[ESIGNER-WS] code=\"NTDT_CER_001\" success=TRUE")) << agent.log();
}

// Follows one chosen file through its life: copied to a working folder, kept when a later dialog
// is cancelled, signed twice, refused to another connection, replaced by a new choice and removed
// when the connection drops.
TEST_F(ESignerPort, FileSessionSignsARealPdfTwice) {
    start(true);
    agent.waitForScan();
    TempDir user;
    const std::string pdf = user.file("tờ khai 01.pdf");
    writeFile(pdf, makeSamplePdf({.pages = 2}));
    // The dialog prints the chosen path and exits 0; run 2 prints nothing and exits 1. Run 3
    // serves the second successful choice near the end of the test.
    zenity->reply(1, pdf + "\n");
    zenity->reply(2, "", 1);  // the user cancels
    zenity->reply(3, pdf + "\n");

    auto ws = connect();
    ASSERT_TRUE(ws);
    Json picked = ws->request({{"CODE", "choose_file"}});
    ASSERT_EQ(picked["SUCCESS"], "TRUE") << picked.dump() << agent.log();
    EXPECT_EQ(picked["CODE"], "CHOOSE_FILE");
    EXPECT_EQ(picked["TKHAI_FORMAT"], "1");
    EXPECT_EQ(picked["FILE_NAME"], "tờ khai 01.pdf");
    // The client has to send exactly this path back as URL_FILE_NAME to sign. It names the agent's
    // copy, and the user's own file is not what gets signed.
    const std::string copy = picked["FULL_PATH_URL"];
    ASSERT_EQ(workingFolders().size(), 1u);
    const std::string folder = workingFolders().front();
    // The copy keeps the chosen name, with its space and Vietnamese letters, inside a folder that
    // its owner alone can enter.
    EXPECT_EQ(copy, folder + "/tờ khai 01.pdf");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(zenity->args(1).at(0), "--file-selection");

    // A cancelled dialog leaves the copy in place.
    Json cancelled = ws->request({{"CODE", "JFU_001"}});
    EXPECT_EQ(cancelled["ERROR"], "Đã hủy chọn tệp hoặc không mở được hộp thoại");
    // The argument list is written out as one JSON text, so the search finds the XML filter in
    // whichever argument it stands.
    EXPECT_NE(writeJsonCompact(zenity->args(2)).find("--file-filter=XML"), std::string::npos);

    // Each round signs what the round before left in the copy. Round 1 gives one valid signature,
    // round 2 two; if the signed bytes were not written back to the copy, round 2 would again
    // report one.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        agent.prompt().reply(round, "PIN:123456\n");
        Json r =
            ws->request({{"CODE", "OFFLINE_SIGN_002"}, {"URL_FILE_NAME", copy}, {"LOAI_HSO", "1"}});
        ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
        EXPECT_EQ(r["SIGNATURE"], "");
        EXPECT_EQ(r["SIGNED_PDF"], r["SIGNED_CONTENT"]);
        std::string signedPdf = bytesToString(unb64(r["SIGNED_PDF"]));
        // The reply and the file on disk have to be the same bytes, since the next request names
        // the file and not the reply.
        EXPECT_EQ(readFile(copy), signedPdf);
        auto check = checkSignedPdf(signedPdf);
        EXPECT_EQ(check.validSignatures, round) << check.report;
        EXPECT_TRUE(check.wholeDocument) << check.report;
        EXPECT_TRUE(check.qpdfClean) << check.report;
    }
    EXPECT_EQ(agent.prompt().args(1).at(5), "Thuế điện tử · OFFLINE_SIGN_002 · 1 tài liệu");

    // Another connection cannot sign this connection's copy.
    auto other = connect();
    ASSERT_TRUE(other);
    // The path is right and the file exists, so the refusal comes from the connection: a copy can
    // be signed on the connection that chose it. No PIN reply is queued for this, and the count of
    // two at the end shows that none was asked for.
    Json refused =
        other->request({{"CODE", "OFFLINE_SIGN_002"}, {"URL_FILE_NAME", copy}, {"LOAI_HSO", "1"}});
    EXPECT_EQ(refused["ERROR"], "Chọn lại tệp trong phiên kết nối hiện tại trước khi ký");

    // Choosing again replaces the folder; a page that vanishes takes its folder along.
    Json again = ws->request({{"CODE", "JFU_PLUC_001"}});
    ASSERT_EQ(again["SUCCESS"], "TRUE") << again.dump();
    // The old folder must already be gone when the reply arrives, so this is checked without
    // waiting.
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(workingFolders().size(), 1u);
    ws->drop();
    // The agent notices the lost connection in its own time, so the removal is waited for and not
    // checked at once.
    EXPECT_TRUE(eventually([&] { return workingFolders().empty(); })) << agent.log();
    EXPECT_EQ(agent.prompt().runs(), 2);
}

// A chosen file with the longest name a file may have (255 bytes: a long
// Vietnamese title) is signed and saved in place of its copy.
TEST_F(ESignerPort, AFileWithTheLongestNameIsSignedAndSaved) {
    start(true);
    agent.waitForScan();
    TempDir user;
    std::string name =
        "Tờ khai điều chỉnh bổ sung quyết toán thuế thu nhập doanh nghiệp được ưu đãi đầu tư "
        "của Hợp tác xã Dược liệu Hưng Yên – Đắk Lắk – Thừa Thiên Huế – bản điều chỉnh lần "
        "thứ hai";
    // Sizes here are bytes of UTF-8, not letters, because the file name limit counts bytes.
    ASSERT_GT(name.size(), 239u);  // already too long for the name plus a suffix
    // 251 bytes plus the four of ".pdf" make 255. A shorter title is padded with underscores; one
    // longer than 251 bytes would be cut, perhaps in the middle of a letter, so keep that in mind
    // when changing the text.
    name.resize(251, '_');
    name += ".pdf";
    ASSERT_EQ(name.size(), 255u);
    const std::string pdf = user.file(name);
    writeFile(pdf, makeSamplePdf({.pages = 1}));
    zenity->reply(1, pdf + "\n");

    auto ws = connect();
    ASSERT_TRUE(ws);
    Json picked = ws->request({{"CODE", "CHOOSE_FILE"}});
    ASSERT_EQ(picked["SUCCESS"], "TRUE") << picked.dump() << agent.log();
    EXPECT_EQ(picked["FILE_NAME"], name);
    const std::string copy = picked["FULL_PATH_URL"];
    agent.prompt().reply(1, "PIN:123456\n");
    Json r =
        ws->request({{"CODE", "OFFLINE_SIGN_002"}, {"URL_FILE_NAME", copy}, {"LOAI_HSO", "1"}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    std::string signedPdf = bytesToString(unb64(r["SIGNED_PDF"]));
    // With the name already at the limit, a temporary file called by this name plus a suffix could
    // not be created, and the save would fail although the signing had succeeded.
    EXPECT_EQ(readFile(copy), signedPdf);
    auto check = checkSignedPdf(signedPdf);
    EXPECT_EQ(check.validSignatures, 1) << check.report;
    EXPECT_TRUE(check.wholeDocument) << check.report;
    // Only the copy is in its folder: the temporary file is gone.
    size_t entries = 0;
    // Looks at the whole folder, so a leftover under any name is caught: it would fail the path
    // comparison and raise the count above one.
    for (const auto& e : fs::directory_iterator(fs::path(copy).parent_path())) {
        EXPECT_EQ(e.path().string(), copy);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// Each refusal has its own message, and the messages tell at which check a file stopped. Nothing
// is signed, so the test does not wait for a token scan.
TEST_F(ESignerPort, ChosenFilesThatAreNotPlainSmallFilesAreRefused) {
    start(true);
    TempDir user;
    const std::string target = user.file("a.pdf"), link = user.file("link.pdf"),
                      fifo = user.file("pipe.xml"), big = user.file("big.doc"),
                      empty = user.file("empty.xls"), text = user.file("fake.pdf");
    writeFile(target, makeSamplePdf());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the request.
    // The time limit in the loop below is there for this case.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile(big, "");
    // One byte over: 20u << 20 is 20971520, and the file is 20971521 bytes long. Resizing sets the
    // length without writing that much data.
    fs::resize_file(big, (20u << 20) + 1);
    writeFile(empty, "");
    // The extension says PDF and the content does not, so the name alone must not be enough.
    writeFile(text, "not a PDF at all");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {link, "Chọn tệp thường không quá 20 MB"},
        {fifo, "Chọn tệp thường không quá 20 MB"},
        {user.path(), "Chọn tệp thường không quá 20 MB"},
        {big, "Chọn tệp thường không quá 20 MB"},
        {empty, "Tệp rỗng hoặc vượt giới hạn 20 MB"},
        {text, "Định dạng này chưa được hỗ trợ trong luồng eSigner"},
        {user.file("missing.pdf"), "Không mở được tệp đã chọn"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Run numbers start at 1: the link at index 0 answers run 1, the missing file at index 6
        // answers run 7, and the file at the exact limit is queued later as run 8.
        zenity->reply(static_cast<int>(i) + 1, cases[i].first + "\n");
    }
    auto ws = connect();
    ASSERT_TRUE(ws);
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        auto began = std::chrono::steady_clock::now();
        Json r = ws->request({{"CODE", "CHOOSE_FILE"}});
        EXPECT_EQ(r["SUCCESS"], "FALSE");
        EXPECT_EQ(r["ERROR"], error);
        EXPECT_LT(std::chrono::steady_clock::now() - began, testTime(30s)) << "blocked on the file";
    }
    // Checked after all seven refusals, so a folder made for any of them and left behind is found
    // here.
    EXPECT_TRUE(workingFolders().empty());
    // The 20 MiB file exactly is taken.
    fs::resize_file(big, 20u << 20);
    zenity->reply(static_cast<int>(cases.size()) + 1, big + "\n");
    Json r = ws->request({{"CODE", "CHOOSE_FILE"}});
    EXPECT_EQ(r["TKHAI_FORMAT"], "7") << r.dump();
    EXPECT_EQ(agent.prompt().runs(), 0);
}

// All the refused commands share one connection, and a good request at the end shows that it still
// works. The one message meant to end its connection goes over a connection of its own.
TEST_F(ESignerPort, BadInputGetsTheFailureReplyAndTheConnectionGoesOn) {
    start();
    auto ws = connect();
    ASSERT_TRUE(ws);
    // Not a JSON object.
    ASSERT_TRUE(ws->sendBinary(R"({"CODE":"CHECK_VERSION"})"));
    auto binary = ws->read();
    ASSERT_TRUE(binary) << binary.error().text();
    EXPECT_FALSE(binary->binary);
    auto parsed = parseJson(binary->data);
    ASSERT_TRUE(parsed) << binary->data;
    EXPECT_EQ(*parsed, Json({{"CODE", ""},
                             {"ERROR", kInvalidJSON},
                             {"MESSAGE", kInvalidJSON},
                             {"PIN_CODE", ""},
                             {"RESULT", "FAIL"},
                             {"SIGNED_CONTENT", ""},
                             {"SUCCESS", "FALSE"}}));
    // The first four are valid JSON but no object, then come a trailing comma, a lone brace and
    // arrays nested 100 deep. One reply is read for each message, so an extra or missing reply
    // would upset the pairs after it.
    for (std::string text :
         std::vector<std::string>{"null", "[1]", "42", "\"CER_002\"", R"({"CODE":"CER_002",})", "{",
                                  std::string(100, '[') + std::string(100, ']')}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(ws->sendText(text));
        auto reply = ws->read();
        ASSERT_TRUE(reply);
        auto j = parseJson(reply->data);
        ASSERT_TRUE(j) << reply->data;
        EXPECT_EQ((*j)["CODE"], "");
        EXPECT_EQ((*j)["ERROR"], kInvalidJSON);
    }

    // 101 small items, one more than the limit, so the count decides here and not the size.
    std::string many;
    for (int i = 0; i < 101; ++i) {
        many += (i ? "," : "") + b64("x");
    }
    // The oversized item is 2097153 bytes, one over 2 MiB. As base64 it has 2796204 characters,
    // still below the 4 MiB message limit, so the command answers and the connection stays open.
    // The list "a," ends in an empty item, which is refused as invalid.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"CODE", "upload_001"}},
         "Lệnh eSigner UPLOAD_001 chưa được triển khai; không thực hiện ký hoặc tải lên"},
        {{{"CODE", "CER_001"}, {"BASE64_VALUE", "***"}}, "BASE64_VALUE không hợp lệ"},
        {{{"CODE", "ONLINE_SUBMIT_SIGNING_001"}, {"BASE64_VALUE", b64("a") + ","}},
         "BASE64_VALUE không hợp lệ"},
        {{{"CODE", "ONLINE_SUBMIT_SIGNING_001"}, {"BASE64_VALUE", many}},
         "Vượt giới hạn 100 tài liệu / 2 MB"},
        {{{"CODE", "ONLINE_XML_CER_001"}, {"BASE64_VALUE", b64(std::string((2u << 20) + 1, 'z'))}},
         "Vượt giới hạn 100 tài liệu / 2 MB"},
        {{{"CODE", "NTDT_CER_002"}, {"NTDT_SIGN_CODE", "06"}, {"BASE64_VALUE", b64("x")}},
         "NTDT_SIGN_CODE chưa hỗ trợ: 06"},
        {{{"CODE", "NTDT_CER_001"}, {"BASE64_VALUE", b64(kTaxDeclaration)}}, "Thiếu GDT_SIGN_PATH"},
        {{{"CODE", "OFFLINE_SIGN_002"}, {"URL_FILE_NAME", "/etc/passwd"}, {"LOAI_HSO", "2"}},
         "Chọn lại tệp trong phiên kết nối hiện tại trước khi ký"},
    };
    for (const auto& [request, error] : cases) {
        SCOPED_TRACE(request.dump());
        Json r = ws->request(request);
        EXPECT_EQ(r["SUCCESS"], "FALSE");
        EXPECT_EQ(r["ERROR"], error);
        // The code is echoed in upper case even on failure: upload_001 comes back as UPLOAD_001.
        EXPECT_EQ(r["CODE"], toUpperUnicode(request["CODE"].get<std::string>()));
    }
    EXPECT_EQ(agent.prompt().runs(), 0) << "nothing was signed";
    EXPECT_EQ(ws->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");

    // A plain HTTP request is no upgrade.
    UniqueFd plain = connectLoopback(8768);
    // A correct HTTP request without the upgrade headers: it has to get status 400 and leave a
    // line in the log, not just a closed socket.
    sendAll(plain.get(), "GET /plugin/sign HTTP/1.1\r\nHost: 127.0.0.1:8768\r\n\r\n");
    EXPECT_EQ(statusOf(readUntil(plain.get(), "\r\n\r\n")), 400);
    EXPECT_TRUE(eventually(
        [&] { return agent.log().find("[ESIGNER-WS] Upgrade error: ") != std::string::npos; }));

    // A message over 4 MiB ends its connection only.
    auto big = connect();
    ASSERT_TRUE(big);
    (void)big->sendText(std::string((4u << 20) + 1, ' '));
    EXPECT_TRUE(big->closedByPeer());
    EXPECT_EQ(big->closeCode(), 1009);  // "message too big", read also when sending failed
    EXPECT_TRUE(eventually(
        [&] { return agent.log().find("[ESIGNER-WS] Connection closed: ") != std::string::npos; }));
    EXPECT_EQ(ws->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");
    auto fresh = connect();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");
}

// Five certificate requests open the picker, in the order of the replies below: two choices, a
// cancel, an unreadable answer and a failed exit. The last request is filtered to one certificate
// and must open none.
TEST_F(ESignerPort, ThePickerChoosesAmongTwoCertificates) {
    IdentityOptions o;
    o.digest = "sha1";
    o.serialHex = "0B";
    o.subject = {{"CN", "Công ty Hai"}, {"UID", "MST:0300000001"}};
    TestIdentity second = makeIdentity(agent.home.path(), "second", o);
    // Imported before start(), so that the agent meets both certificates on the token from its
    // first scan.
    agent.token.importIdentity(second, "02");
    start();
    agent.waitForScan();
    // The "cancelled" field may be absent or false; both forms are accepted as a choice.
    agent.picker().reply(1, R"({"index":1})");
    agent.picker().reply(2, R"({"index":1,"cancelled":false})");
    agent.picker().reply(3, R"({"cancelled":true})");
    agent.picker().reply(4, "garbage");
    agent.picker().reply(5, "", 3);
    agent.prompt().reply(1, "PIN:123456\n");

    auto ws = connect();
    ASSERT_TRUE(ws);
    Json cert = ws->request({{"CODE", "ONLINE_XML_CER_002"}});
    ASSERT_EQ(cert["SUCCESS"], "TRUE") << cert.dump() << agent.log();
    auto rows = parseJson(agent.picker().input(1));
    ASSERT_TRUE(rows && rows->is_array() && rows->size() == 2u) << agent.picker().input(1);
    EXPECT_EQ(agent.picker().args(1), std::vector<std::string>{"--choose-certificate"});
    // The index counts from zero, so answer 1 means the second row, and its serial has to be the
    // one returned.
    EXPECT_EQ((*rows)[1]["serial"], cert["HEX_SERIAL"]);
    // The test does not rely on which certificate comes second; it finds out by the serial. This
    // has to stay a reference: the digest below is chosen by comparing addresses, and a copy would
    // match neither identity.
    const TestIdentity& chosen = cert["HEX_SERIAL"] == "B" ? second : agent.identity;

    Json r = ws->request({{"CODE", "ONLINE_XML_CER_001"}, {"BASE64_VALUE", b64("dữ liệu")}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    EXPECT_EQ(unb64(r["CERT"]), stringToBytes(chosen.der));
    // The digest follows the chosen certificate: SHA-1 for the second identity, SHA-256 for the
    // fixture's own.
    auto v = opensslVerify(&chosen == &second ? "sha1" : "sha256", "dữ liệu",
                           unb64(r["SIGNED_CONTENT"]), chosen.certPem);
    EXPECT_EQ(v.exitCode, 0) << v.err;

    EXPECT_EQ(ws->request({{"CODE", "CER_002"}})["ERROR"], "Đã hủy chọn chứng thư");
    EXPECT_EQ(ws->request({{"CODE", "CER_002"}})["ERROR"], "Phản hồi chọn chứng thư không hợp lệ");
    EXPECT_TRUE(ws->request({{"CODE", "CER_002"}})["ERROR"].get<std::string>().starts_with(
        "Không mở được cửa sổ chọn chứng thư: "));
    // A serial filter that only one certificate passes opens no picker.
    Json filtered =
        ws->request({{"CODE", "CER_002"}, {"CHECK_CERT_SERIAL", "true"}, {"SERIAL_NUMBER", "11"}});
    EXPECT_EQ(filtered["HEX_SERIAL"], "B") << filtered.dump();
    EXPECT_EQ(agent.picker().runs(), 5);
    EXPECT_EQ(agent.prompt().runs(), 1);
}

TEST_F(ESignerPort, ASecondSigningIsRefusedAtOnceWhileThePinWindowIsOpen) {
    start();
    agent.waitForScan();
    // Both pipes have to exist before the request is sent. One tells the test that the prompt is
    // open, the other holds the prompt until the test writes to it.
    std::string started = agent.prompt().fifo("started.1");
    std::string block = agent.prompt().fifo("block.1");
    agent.prompt().reply(1, "PIN:123456\n");
    // Queued although it should stay unused: if the second signing got through, it would succeed
    // and raise the run count, and not fail for lack of an answer.
    agent.prompt().reply(2, "PIN:123456\n");
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->sendText(
        writeJsonCompact({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("thứ nhất")}})));
    {
        // Opening a pipe for reading blocks until something opens it for writing, so the test
        // passes this point once the first prompt is running. Without it the second request might
        // arrive first.
        std::ifstream wait(started);
        std::string line;
        std::getline(wait, line);
    }
    // While one signing waits for its PIN, requests that sign nothing are still answered.
    EXPECT_EQ(second->request({{"CODE", "CHECK_VERSION"}})["SUCCESS"], "TRUE");
    EXPECT_EQ(second->request({{"CODE", "CER_002"}})["SUCCESS"], "TRUE");
    auto began = std::chrono::steady_clock::now();
    // The first prompt is held until the release below, so an answer now can only be a refusal; a
    // queue would wait here for good.
    Json busy = second->request({{"CODE", "CER_001"}, {"BASE64_VALUE", b64("thứ hai")}});
    EXPECT_EQ(busy["ERROR"], kBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - began, testTime(20s));
    {
        // The block closes the stream at its end, which flushes the line and lets the first prompt
        // go on.
        std::ofstream release(block);
        release << "go\n";
    }
    auto reply = first->read();
    ASSERT_TRUE(reply) << reply.error().text();
    auto r = parseJson(reply->data);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["SUCCESS"], "TRUE") << reply->data;
    EXPECT_EQ(
        opensslVerify("sha1", "thứ nhất", unb64((*r)["SIGNED_CONTENT"]), agent.identity.certPem)
            .exitCode,
        0);
    EXPECT_EQ(agent.prompt().runs(), 1);
}

// The listener is opened before the agent starts and is held to the end of the test, so 8768 stays
// occupied throughout.
TEST_F(ESignerPort, TheFallbackPortWhen8768IsTaken) {
    auto taken = net::Listener::open("127.0.0.1", 8768);
    ASSERT_TRUE(taken) << taken.error().text();
    start();
    // The log line is awaited first, because a connection tried before the agent listens on 8769
    // would fail.
    ASSERT_TRUE(eventually([&] {
        return agent.log().find("ws://127.0.0.1:8769/plugin/sign") != std::string::npos;
    })) << agent.log();
    auto ws = connect(8769, "/");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->request({{"CODE", "CHECK_VERSION"}})["RESULT"], "SUCC");
}

// Losing both eSigner ports must cost just that bridge: the failure is logged, the local API still
// gives its status and the MISA port still takes connections.
TEST_F(ESignerPort, WithBothPortsTakenTheRestOfTheAgentRuns) {
    auto first = net::Listener::open("127.0.0.1", 8768);
    auto second = net::Listener::open("127.0.0.1", 8769);
    ASSERT_TRUE(first && second);
    start();  // waits for the local API
    EXPECT_TRUE(agent.logShows(kCannotOpenPorts)) << agent.log();
    EXPECT_EQ(agent.status().is_object(), true);
    // The MISA ports are open.
    EXPECT_TRUE(eventually([] { return connectLoopback(11984) ? true : false; }));
}

}  // namespace
}  // namespace quilla::test
