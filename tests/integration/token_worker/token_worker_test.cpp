// The token worker against SoftHSM, the fault module and pkcs11-spy: the real
// oru-desktop started with "--token-worker", every signature checked by openssl.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/child_process.hpp"
#include "support/codec.hpp"
#include "support/fault_pkcs11.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/pin_change.hpp"
#include "token/pkcs11_module.hpp"
#include "token/token_worker.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using test::kSoftHsmModule;

// The place where Debian packages for x86-64 put OpenSC's spy module. The tests that call spied()
// need it there.
constexpr const char* kSpyModule = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
// Hex text for the import. The driver reports the ID as the two bytes 0xa1 0xb2.
constexpr const char* kCertId = "a1b2";

// The buffer has room for the longest digest, and only the n bytes written are returned: 20 for
// sha1, 64 for sha512.
Bytes digestOf(const char* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(md), nullptr);
    return Bytes(out, out + n);
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Whether process `pid` is gone (or a zombie) within `limit` (stretched by testTime()).
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
    auto until = test::testDeadline(limit);
    for (;;) {
        std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or brackets, so the
        // last ')' is the one to find. The state letter is two characters on: in "123 (sh) Z 1"
        // the bracket is at 7 and the Z at 9.
        auto close = stat.rfind(')');
        // A zombie counts as ended, since it only waits for its parent to collect it. An empty
        // read means that the process has no entry any more.
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Every test sends requests to a worker process of its own. SetUp takes the slot, serial and
// certificate from a real scan, so that the requests built by the helpers match the token, and a
// test then spoils the one field it is about.
class TokenWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("QUILLA_DLL_PATH");
        ::unsetenv("ORU_DLL_PATH");
        test::IdentityOptions o;
        // The leading zero byte is deliberate: the scan test expects the serial number without it.
        o.serialHex = "00A1B2C3D4";
        identity = test::makeIdentity(files.path(), "signer", o);
        token.importIdentity(identity, kCertId);
        token.activate();
        auto r = run(op("scan"));
        ASSERT_TRUE(r.ok()) << r.error->text();
        ASSERT_EQ(r.reply.Tokens->size(), 1u);
        // This is the driver's own slot number. The router's ids do not exist at this level.
        slot = (*r.reply.Tokens)[0].SlotID;
        serial = (*r.reply.Tokens)[0].SerialNumber;
        cert = (*r.reply.Certificates[slot])[0];
    }

    tokenWorkerRequest op(const std::string& operation, const std::string& path = kSoftHsmModule) {
        tokenWorkerRequest r;
        r.Operation = operation;
        r.Path = path;
        r.Slot = slot;
        return r;
    }

    // Serial and certificate tell the worker which token and key the caller chose. The worker
    // compares both with what it finds before it sends the PIN.
    tokenWorkerRequest signRequest(const Bytes& digest, const std::string& path = kSoftHsmModule) {
        auto r = op("sign", path);
        r.Serial = serial;
        r.Cert = cert;
        r.PIN = token.pin();
        r.Digest = digest;
        return r;
    }

    tokenWorkerRequest pinRequest(const std::string& current, const std::string& next,
                                  const std::string& path = kSoftHsmModule) {
        // A PIN change names its token by serial number, manufacturer and model. The two texts are
        // those that SoftHSM reports.
        auto r = op("change-pin", path);
        r.Target.SerialNumber = serial;
        r.Target.Manufacturer = "SoftHSM project";
        r.Target.Model = "SoftHSM v2";
        r.PIN = current;
        r.NewPIN = next;
        return r;
    }

    // The worker's deadline: by default only a bound on what a loaded machine may take.
    WorkerResult run(const tokenWorkerRequest& r,
                     std::chrono::milliseconds limit = test::testTime(20s)) {
        // The limit turns into a fixed point in time here, so it covers everything from starting
        // the child to reading its reply.
        return executeTokenWorker(std::chrono::steady_clock::now() + limit,
                                  test::binPath("oru-desktop"), {"--token-worker"}, r);
    }

    std::string fault(const std::vector<std::string>& config, const std::string& name = "f.so") {
        return test::makeFaultModule(files.path(), name, config);
    }

    // pkcs11-spy in front of `module`; the calls it saw are in spyLog().
    std::string spied(const std::string& module) {
        ::setenv("PKCS11SPY", module.c_str(), 1);
        ::setenv("PKCS11SPY_OUTPUT", files.file("spy.log").c_str(), 1);
        // The request names the spy, and the spy finds the real module through PKCS11SPY, which
        // the worker inherits. The variable holds one module, so a request must run before spied()
        // is called for the next one.
        return kSpyModule;
    }
    std::string spyLog() { return test::readFile(files.file("spy.log")); }

    // The name in md must fit the digest's length, because pkeyutl checks the signature for
    // exactly that hash.
    bool verifies(const Bytes& digest, const Bytes& signature, const char* md) {
        test::writeFile(files.file("digest.bin"), bytesToString(digest));
        test::writeFile(files.file("sig.bin"), bytesToString(signature));
        auto r = test::runCommand({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                                   identity.certPem, "-in", files.file("digest.bin"), "-sigfile",
                                   files.file("sig.bin"), "-pkeyopt", std::string("digest:") + md});
        return r.exitCode == 0;
    }

    test::TempDir home, files;
    test::SoftHsmToken token;
    test::TestIdentity identity;
    uint64_t slot = 0;
    std::string serial;
    CertificateInfo cert;
};

TEST_F(TokenWorker, ScanReportsNativeSlotsAndCertificateFields) {
    auto r = run(op("scan"));
    ASSERT_TRUE(r.ok());
    const TokenInfo& t = (*r.reply.Tokens)[0];
    // Both fields are left for the router to fill in.
    EXPECT_EQ(t.NativeSlot, 0u);
    EXPECT_EQ(t.Label, token.label());
    EXPECT_EQ(t.Manufacturer, "SoftHSM project");
    EXPECT_TRUE(t.DriverPath.empty());
    EXPECT_TRUE(r.reply.Timings.contains("initialize_ms"));
    ASSERT_TRUE(r.reply.Certificates[slot].has_value());
    const CertificateInfo& c = (*r.reply.Certificates[slot])[0];
    EXPECT_EQ(c.ID, (Bytes{0xa1, 0xb2}));
    // The subject in UTF-8: \xE1\xBB\x85 and \xC4\x83 are one letter each. The n that follows each
    // of them also ends the escape, since it is not a hex digit; a letter from a to f would be
    // read as part of the number.
    EXPECT_EQ(c.Subject, "Nguy\xE1\xBB\x85n V\xC4\x83n A");
    // The identity was made with 00A1B2C3D4, and the zero byte in front is dropped.
    EXPECT_EQ(c.SerialNumber, "A1B2C3D4");
    EXPECT_EQ(c.KeyUsage, kDigitalSignature | kNonRepudiation);
    EXPECT_EQ(bytesToString(c.Raw), identity.der);

    auto certs = run(op("certificates"));
    ASSERT_TRUE(certs.ok());
    EXPECT_EQ(certs.reply.Certificates.size(), 1u);
    // Listing one slot must give the same record as the scan, as callers compare certificates
    // field by field.
    EXPECT_EQ((*certs.reply.Certificates[slot])[0], c);
}

TEST_F(TokenWorker, SignsEveryDigestLengthAndOpensslVerifies) {
    for (const char* md : {"sha1", "sha256", "sha384", "sha512"}) {
        // The request carries the digest but not the name of the hash, so the worker has to tell
        // it from the length: 20, 32, 48 or 64 bytes. A wrong choice would make openssl refuse the
        // signature.
        Bytes digest = digestOf(md, std::string("invoice ") + md);
        auto r = run(signRequest(digest));
        ASSERT_TRUE(r.ok()) << md << ": " << r.error->text();
        EXPECT_TRUE(verifies(digest, r.reply.Signature, md)) << md;
        for (const char* stage : {"initialize_ms", "validate_ms", "sign_logout_ms"}) {
            EXPECT_TRUE(r.reply.Timings.contains(stage)) << stage;
        }
    }
}

TEST_F(TokenWorker, WorkerErrorsComeBackAsTheirText) {
    Bytes digest = digestOf("sha256", "x");
    auto wrongPin = signRequest(digest);
    wrongPin.PIN = "000000";
    auto unknown = op("erase");
    auto missing = op("scan", files.file("nowhere.so"));
    test::writeFile(files.file("notamodule.so"), "just text");
    auto notModule = op("scan", files.file("notamodule.so"));
    auto otherSerial = signRequest(digest);
    otherSerial.Serial = "elsewhere";
    auto shortDigest = signRequest(Bytes(33, 1));
    auto lockedLogin = signRequest(digest, fault({"login_fail=0xA4"}, "locked.so"));
    struct Case {
        // The cases fail at different stages, from an unknown operation and a file that cannot be
        // loaded to a login refused by the driver.
        tokenWorkerRequest request;
        std::string error;
        uint64_t rv;  // the PKCS#11 return value that crosses with the text, 0 none
    } cases[] = {
        {wrongPin, "failed to login: pkcs11: 0xA0: CKR_PIN_INCORRECT (verify PIN)", 0xA0},
        {lockedLogin, "failed to login: pkcs11: 0xA4: CKR_PIN_LOCKED (verify PIN)", 0xA4},
        {unknown, "unsupported driver operation", 0},
        {missing, "DLL file not found: " + files.file("nowhere.so"), 0},
        {notModule, "failed to load PKCS#11 DLL from " + files.file("notamodule.so"), 0},
        {otherSerial, "USB changed before PIN login", 0},
        {shortDigest, "unsupported digest length: 33", 0},
    };
    for (const auto& c : cases) {
        auto r = run(c.request);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error->text(), c.error);
        // The reply carries the text, and the caller's error repeats it unchanged.
        EXPECT_EQ(r.reply.Error, c.error);
        // The return value crosses as a number beside the text, so the caller can act on the code
        // without reading the message.
        EXPECT_EQ(r.reply.ErrorCode, c.rv) << c.error;
        if (c.rv != 0) {
            EXPECT_EQ(r.error->code("pkcs11"), static_cast<int64_t>(c.rv)) << c.error;
        } else {
            // Without a PKCS#11 cause the code must be absent. A code of 0 would read as CKR_OK.
            EXPECT_FALSE(r.error->code("pkcs11").has_value()) << c.error;
        }
        // The stage is timed even when it fails or the operation is unknown, so each of these
        // replies has an entry for it.
        EXPECT_TRUE(r.reply.Timings.contains("initialize_ms"));
        EXPECT_TRUE(r.reply.Signature.empty());
    }
}

TEST_F(TokenWorker, ListingFaults) {
    // One bad slot beside a good one is passed over, but if it is the only slot its error is
    // reported. A token not yet initialised is no error and is left out. The last value lies in
    // the range for vendors and has no name, so its text ends after the colon.
    struct Case {
        std::vector<std::string> config;
        std::string error;  // empty: success
        size_t tokens;
    } cases[] = {
        {{"init_already"}, "", 1},
        {{"extra_bad_slot"}, "", 1},
        {{"only_bad_slot"}, "C_GetTokenInfo: pkcs11: 0x30: CKR_DEVICE_ERROR", 0},
        {{"slotinfo_fail"}, "C_GetSlotInfo: pkcs11: 0x3: CKR_SLOT_ID_INVALID", 0},
        {{"slotlist_fail"}, "failed to get slot list: pkcs11: 0x30: CKR_DEVICE_ERROR", 0},
        {{"blank_token"}, "", 0},
        {{"init_fail=0x30"},
         "failed to initialize PKCS#11 context: pkcs11: 0x30: CKR_DEVICE_ERROR",
         0},
        {{"init_fail=0x80000123"}, "failed to initialize PKCS#11 context: pkcs11: 0x80000123: ", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A file name for each case keeps the modules and their settings apart.
        auto r = run(op("scan", fault(c.config, "m" + std::to_string(n++) + ".so")));
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.config[0] << ": " << r.error->text();
            EXPECT_EQ(r.reply.Tokens->size(), c.tokens) << c.config[0];
        } else {
            ASSERT_FALSE(r.ok()) << c.config[0];
            EXPECT_EQ(r.error->text(), c.error);
            // On failure the list is absent and not empty, so it cannot be taken for a scan that
            // found no tokens.
            EXPECT_FALSE(r.reply.Tokens.has_value());
        }
    }
}

TEST_F(TokenWorker, CertificateListingSkipsJunkAndReportsAbsentLists) {
    auto junk = run(op("certificates", fault({"junk_cert"}, "junk.so")));
    ASSERT_TRUE(junk.ok());
    // The unreadable entry is dropped without failing the whole listing.
    ASSERT_EQ(junk.reply.Certificates[slot]->size(), 1u);
    EXPECT_EQ((*junk.reply.Certificates[slot])[0].ID, cert.ID);

    std::string broken = fault({"opensession_fail"}, "nosession.so");
    auto scan = run(op("scan", broken));
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan.reply.Tokens->size(), 1u);
    // The token stays in the scan although its certificates could not be read: its slot has an
    // entry, but the entry has no list.
    ASSERT_TRUE(scan.reply.Certificates.contains(slot));
    EXPECT_FALSE(scan.reply.Certificates[slot].has_value());
    auto certs = run(op("certificates", broken));
    // The same fault is an error here, because the certificates are all that this operation was
    // asked for.
    ASSERT_FALSE(certs.ok());
    EXPECT_EQ(certs.error->text(), "failed to open session: pkcs11: 0x30: CKR_DEVICE_ERROR");

    test::SoftHsmToken empty("Empty");
    empty.activate();
    auto emptyScan = run(op("scan"));
    ASSERT_TRUE(emptyScan.ok());
    uint64_t emptySlot = (*emptyScan.reply.Tokens)[0].SlotID;
    // A list that is present and empty means that the token was read and holds no certificates,
    // unlike the absent list above.
    ASSERT_TRUE(emptyScan.reply.Certificates[emptySlot].has_value());
    EXPECT_TRUE(emptyScan.reply.Certificates[emptySlot]->empty());
}

// Every refusal that must come before the PIN reaches the token, seen by pkcs11-spy.
TEST_F(TokenWorker, SigningRefusalsBeforeLoginNeverSendThePin) {
    Bytes digest = digestOf("sha256", "x");
    struct Case {
        std::vector<std::string> config;
        std::string error;
        // Defaults to false, so only the last case has to name it.
        bool shortDigest = false;
    } cases[] = {
        {{"token_flags_set=0x40000"}, "PIN USB đã bị khóa; liên hệ nhà cung cấp để mở khóa"},
        {{"no_rsa_pkcs"}, "USB không hỗ trợ RSA PKCS#1 để ký digest; chưa gửi PIN"},
        {{"rsa_no_sign"}, "cơ chế RSA của USB không cho phép ký"},
        {{"mechlist_fail"}, "không đọc được khả năng ký của USB: pkcs11: 0x30: CKR_DEVICE_ERROR"},
        {{"dup_cert"}, "certificate changed before PIN login"},
        {{"serial=OTHER"}, "USB changed before PIN login"},
        {{}, "unsupported digest length: 33", true},
    };
    int n = 0;
    // The log is deleted before each case, so calls from the case before cannot be counted for
    // this one.
    for (const auto& c : cases) {
        ::unlink(files.file("spy.log").c_str());
        auto request = signRequest(c.shortDigest ? Bytes(33, 7) : digest,
                                   spied(fault(c.config, "s" + std::to_string(n++) + ".so")));
        auto r = run(request);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error->text(), c.error);
        std::string log = spyLog();
        // Proves that the spy was in place. Without this an empty log would pass the C_Login check
        // and show nothing.
        EXPECT_NE(log.find("C_Initialize"), std::string::npos) << "spy saw nothing";
        EXPECT_EQ(log.find("C_Login"), std::string::npos) << c.error;
    }
}

TEST_F(TokenWorker, TwoKeysWithOneIdFailAfterLoginAndCloseTheSession) {
    // Private keys are visible only after login, so the doubled ID cannot be noticed any earlier.
    // The PIN has been sent by then, and the worker still has to log out and close the session.
    auto r = run(signRequest(digestOf("sha256", "x"), spied(fault({"dup_key"}))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), "failed to find matching private key on token");
    std::string log = spyLog();
    // The search for C_CloseSession starts at the login, because a session used before it may have
    // been closed already.
    auto login = log.find("C_Login"), logout = log.find("C_Logout"),
         close = log.find("C_CloseSession", login);
    ASSERT_NE(login, std::string::npos);
    ASSERT_NE(logout, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    EXPECT_LT(login, logout);
    EXPECT_LT(logout, close);
}

TEST_F(TokenWorker, ChangesThePinAndSignsWithTheNewOne) {
    auto r = run(pinRequest(token.pin(), "654321"));
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_TRUE(r.reply.PINChanged);
    Bytes digest = digestOf("sha256", "after change");
    auto req = signRequest(digest);
    // signRequest fills in the PIN the token was set up with, which no longer holds. The signing
    // runs in a new worker process, so the new PIN must have been stored on the token itself.
    req.PIN = "654321";
    auto signed_ = run(req);
    ASSERT_TRUE(signed_.ok()) << signed_.error->text();
    EXPECT_TRUE(verifies(digest, signed_.reply.Signature, "sha256"));
}

TEST_F(TokenWorker, PinChangeRefusalsAndTranslations) {
    // Used by the last case, where max_pin=0 means no upper limit, so 40 characters are accepted.
    std::string longPin(40, '7');
    struct Case {
        std::vector<std::string> config;
        std::string current, next;
        std::string error;   // empty: changed
        size_t setPinCalls;  // C_SetPIN calls pkcs11-spy saw
    } cases[] = {
        {{}, "123456", "123456", "PIN trống, trùng nhau hoặc không hợp lệ", 0},
        {{}, "", "654321", "PIN trống, trùng nhau hoặc không hợp lệ", 0},
        {{}, "123456", std::string(1025, '1'), "PIN trống, trùng nhau hoặc không hợp lệ", 0},
        {{"serial=OTHER"},
         "123456",
         "654321",
         "USB đã thay đổi; hãy chọn lại thiết bị. Chưa thử PIN",
         0},
        {{"token_flags_set=0x40000"},
         "123456",
         "654321",
         "PIN đã khóa. Liên hệ nhà cung cấp để mở khóa",
         0},
        {{"token_flags_set=0x20000"},
         "123456",
         "654321",
         "Token chỉ còn lần thử PIN cuối; dùng công cụ nhà cung cấp để kiểm tra trước khi đổi",
         0},
        {{"token_flags_set=0x100"},
         "123456",
         "654321",
         "Token yêu cầu nhập PIN trên thiết bị; chưa hỗ trợ đổi PIN bằng biểu mẫu này",
         0},
        {{"token_flags_clear=0x8"},
         "123456",
         "654321",
         "PIN người dùng chưa khởi tạo; cần công cụ nhà cung cấp",
         0},
        {{"min_pin=6", "max_pin=0"},
         "123456",
         "12345",
         "PIN mới phải có độ dài ít nhất 6 byte theo driver",
         0},
        {{"min_pin=6", "max_pin=8"},
         "123456",
         "123456789",
         "PIN mới phải có độ dài 6–8 byte theo driver",
         0},
        {{"session_state=3"},
         "123456",
         "654321",
         "Phiên USB không ở trạng thái người dùng công khai; chưa thực hiện đổi PIN",
         0},
        {{"serial_flip"}, "123456", "654321", "USB đã thay đổi; chưa thử PIN", 0},
        {{},
         "000000",
         "654321",
         "PIN hiện tại không đúng. Không tự thử lại; kiểm tra PIN trước khi thao tác tiếp",
         1},
        {{"setpin_fail=0x54"},
         "123456",
         "654321",
         "Driver không hỗ trợ luồng đổi PIN chuẩn này; cần công cụ của nhà cung cấp",
         1},
        {{"setpin_fail=0x1B8"},
         "123456",
         "654321",
         "Driver từ chối PIN mới: độ dài hoặc quy tắc PIN không phù hợp",
         1},
        {{"setpin_fail=0xE2"}, "123456", "654321", "Token đang khóa ghi; không đổi được PIN", 1},
        {{"setpin_fail=0x30"},
         "123456",
         "654321",
         "Driver trả lỗi PKCS#11 0x30; không tự thử lại",
         1},
        {{"min_pin=6", "max_pin=0"}, "123456", longPin, "", 1},
    };
    int n = 0;
    // The case that succeeds comes last on purpose. It changes the token's PIN, so a later case
    // giving "123456" as the current PIN would fail for the wrong reason.
    for (const auto& c : cases) {
        ::unlink(files.file("spy.log").c_str());
        auto r = run(pinRequest(c.current, c.next,
                                spied(fault(c.config, "p" + std::to_string(n++) + ".so"))));
        // Cases without settings differ only in their PINs, so the label shows those instead.
        std::string label = c.config.empty() ? c.current + "->" + c.next : c.config[0];
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << label << ": " << r.error->text();
            EXPECT_TRUE(r.reply.PINChanged);
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error->text(), c.error) << label;
            EXPECT_FALSE(r.reply.PINChanged);
        }
        std::string log = spyLog();
        // A refusal by the worker must come before C_SetPIN, with 0 calls, and a refusal by the
        // driver after exactly 1. A second call would show a retry, which could cost another of
        // the token's PIN attempts.
        EXPECT_EQ(countOf(log, "C_SetPIN"), c.setPinCalls) << label;
        // C_SetPIN takes the old PIN itself and works on a session without a login, so sending the
        // PIN through C_Login as well would be a needless attempt.
        EXPECT_EQ(log.find("C_Login"), std::string::npos) << label;
    }
}

TEST(PinError, TranslatesByReturnValue) {
    // An error without a PKCS#11 code gets the general text, and its own message is not passed on.
    EXPECT_EQ(pinError(Error("boom")).text(), "Không thực hiện được thao tác với driver USB");
    // The code is found through the wrapping, so a step may add context without losing the
    // translation.
    EXPECT_EQ(pinError(Error::wrap("step: %w", pkcs11Error(0xA4))).text(),
              "PIN đã khóa; liên hệ nhà cung cấp");
    EXPECT_EQ(pinError(pkcs11Error(0x101)).text(),
              "Driver không hỗ trợ luồng đổi PIN chuẩn này; cần công cụ của nhà cung cấp");
    // An invalid PIN and one of the wrong length share one text.
    EXPECT_EQ(pinError(pkcs11Error(0xA1)).text(), pinError(pkcs11Error(0xA2)).text());
}

// ---- the parent side --------------------------------------------------------

TEST_F(TokenWorker, ChildFailuresAreJudgedInOrder) {
    auto hang = op("scan", fault({"init_hang"}, "hang.so"));
    // Once a PIN change has been sent, a missing reply cannot show whether the token took it. Both
    // the timeout and the exit status therefore give way to the text that says the PIN may have
    // changed.
    auto pinHang = pinRequest("123456", "654321", fault({"setpin_hang"}, "pinhang.so"));
    auto pinExit = pinRequest("123456", "654321", fault({"exit_code=2"}, "pinexit.so"));
    struct Case {
        tokenWorkerRequest request;
        std::chrono::milliseconds limit;
        std::string error;
    } cases[] = {
        {hang, 300ms, "Driver USB quá thời hạn xử lý; tiến trình đã được dừng. Vui lòng thử lại"},
        {pinHang, 300ms,
         "Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại"},
        {pinExit, test::testTime(20s),
         "Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại"},
        {op("scan", fault({"exit_code=2"}, "exit.so")), test::testTime(20s),
         "driver worker failed: exit status 2"},
        {op("scan", fault({"init_crash"}, "crash.so")), test::testTime(20s),
         "driver worker failed: signal: Aborted"},
        {op("scan", fault({"fd3_garbage"}, "garbage.so")), test::testTime(20s),
         "invalid driver response: "},
        {op("scan", fault({"fd3_flood"}, "flood.so")), test::testTime(20s),
         "invalid driver response: reply larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        auto r = run(c.request, c.limit);
        ASSERT_FALSE(r.ok()) << c.error;
        // Only the beginning is compared, because the error for an unreadable reply goes on with
        // details. 4194304 bytes are 4 MiB.
        EXPECT_EQ(r.error->text().substr(0, c.error.size()), c.error);
        // No reply was accepted in these cases, so there are no stage times to show.
        EXPECT_TRUE(r.reply.Timings.empty()) << c.error;
    }
}

TEST_F(TokenWorker, OversizedRequestEndsTheChildWithStatusTwo) {
    auto big = op("scan");
    // 5 MiB is more than the worker takes as a request. The caller must still report how the child
    // ended, even if not all of the request could be written.
    big.PIN.assign(5 * 1024 * 1024, 'x');
    auto r = run(big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), "driver worker failed: exit status 2");
}

TEST_F(TokenWorker, BrokenRequestOrMissingReplyDescriptorExitWithStatusTwo) {
    // runCommand gives the child no descriptor 3.
    auto noFd3 = test::runCommand({test::binPath("oru-desktop"), "--token-worker"},
                                  "{\"Operation\":\"scan\"}\n");
    EXPECT_EQ(noFd3.exitCode, 2);
    ChildOptions o;
    o.program = test::binPath("oru-desktop");
    o.args = {"--token-worker"};
    // With the reply descriptor in place, the exit status can only come from the input.
    o.replyPipeFd3 = true;
    // In turn: JSON that breaks off, an array where an object is needed, text where a number is
    // needed, and no input at all.
    for (const char* input : {"{", "[1,2]", "{\"Slot\":\"one\"}", ""}) {
        auto r = runProgram(o, input, test::testTime(20s));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.code, 2) << input;
    }
}

// The agent's own libraries (XML, the Secret Service, PC/SC) are opened on
// first use, so a worker, which needs none of them, never maps them: each
// would cost every token operation its loading.
// Whether the worker `pid` comes to wait in read(2) on its standard input
// within a minute: its loader is long done by then.
bool waitsForItsRequest(pid_t pid) {
    // The file starts with the number of the system call the process is blocked in, followed by
    // its arguments in hex. On x86-64 read is 0, so a wait on descriptor 0 begins with "0 0x0 ". A
    // process that is not blocked shows "running" and does not match.
    std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    std::string reading = std::to_string(SYS_read) + " 0x0 ";
    return test::eventually([&] { return test::readFile(syscall).starts_with(reading); }, 60s);
}

TEST(WorkerStart, MapsNoneOfTheAgentsOwnLibraries) {
    ChildOptions o;
    o.program = test::binPath("oru-desktop");
    o.args = {"--token-worker"};
    // The pipe stays open and empty, which keeps the worker waiting while its /proc entries are
    // read.
    o.in = Stream::Pipe;
    o.replyPipeFd3 = true;
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child) << child.error().text();
    // Once the worker waits in read(2) for its request, the loader is long done.
    ASSERT_TRUE(waitsForItsRequest(child->pid()));
    // No thread of its own watches the parent: the kernel does.
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(child->pid()) + "/task";
    // The directory has one entry for each thread, so 1 means the main thread alone. If it cannot
    // be opened, the iterator equals the end and the distance is 0, which fails the test too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(task, ec),
                            std::filesystem::directory_iterator()),
              1);
    std::string maps = test::readFile("/proc/" + std::to_string(child->pid()) + "/maps");
    // Shows that the map was really read. An empty text would pass all the checks below.
    ASSERT_NE(maps.find("libcrypto"), std::string::npos) << maps;
    for (const char* lib :
         {"libxml2", "libicu", "libsecret", "libglib", "libgio", "libgobject", "libpcsclite"}) {
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    }
    // Closing the pipe gives the worker an empty request, which it answers with status 2.
    child->stdinPipe().reset();
    EXPECT_EQ(child->wait(test::testDeadline(60s)).code, 2);
}

TEST(WorkerStart, EndsWhenItsParentEnds) {
    // A shell starts a worker in a session of its own, so that only the end
    // of its parent can end it, and waits for its own standard input to end.
    // The worker waits for a request that never comes: it holds a writer of
    // its own request pipe.
    test::TempDir dir;
    std::string fifo = dir.file("request");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildOptions o;
    o.program = "/bin/sh";
    // $0 is the worker's program and $1 the fifo. Opening the fifo for reading and writing does
    // not block, and the worker inherits descriptor 5, so its input never ends. A background job
    // of this shell does not lead a process group, so setsid need not fork and $! is the worker's
    // own pid. The final || : lets the shell end with status 0.
    o.args = {"-c",
              "exec 5<>\"$1\"; setsid \"$0\" --token-worker <\"$1\" 3>/dev/null >/dev/null 2>&1 "
              "& echo $!; read x || :",
              test::binPath("oru-desktop"), fifo};
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    auto shell = ChildProcess::start(o);
    ASSERT_TRUE(shell) << shell.error().text();
    std::string line;
    char c = 0;
    // Reads up to the newline only. The shell stays alive with its output open, so waiting for the
    // end of the stream would never return.
    while (::read(shell->stdoutPipe().get(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    pid_t worker = std::stoi(line);
    std::string proc = "/proc/" + std::to_string(worker);
    // The shell must not end before the worker has finished starting, since the test is about a
    // worker already waiting for its request.
    ASSERT_TRUE(waitsForItsRequest(worker));

    // Ends the shell's read, and with it the worker's parent. Nothing else changes for the worker:
    // its input stays open, and its session is not the shell's.
    shell->stdinPipe().reset();
    EXPECT_EQ(shell->wait(test::testDeadline(10s)).code, 0);
    // A zombie counts as ended here too, because whichever process inherits the orphan may not
    // collect it at once.
    auto gone = [&] {
        std::string text = test::readFile(proc + "/stat");
        auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    };
    EXPECT_TRUE(test::eventually(gone, 5s)) << test::readFile(proc + "/stat");
    ::kill(worker, SIGKILL);
}

TEST_F(TokenWorker, DescendantsHoldingTheReplyPipeDoNotHoldTheCaller) {
    // The first descendant stays in the worker's process group, the second one leaves it. Both
    // keep the reply pipe open after the worker has ended.
    for (const char* kind : {"fd3_descendant", "fd3_escape"}) {
        std::string marks = files.file(std::string(kind) + ".marks");
        auto start = std::chrono::steady_clock::now();
        // The descendant holds the pipe far longer than the call may take.
        std::string holds = std::to_string(test::testTime(60s).count());
        auto r = run(op("scan", fault({kind, "descendant_ms=" + holds, "touch=" + marks},
                                      std::string(kind) + ".so")),
                     test::testTime(60s));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.ok()) << kind << ": " << r.error->text();
        EXPECT_EQ(r.reply.Tokens->size(), 1u);
        // The limit is half the time for which the descendant holds the pipe, so the call cannot
        // have waited for the pipe to close.
        EXPECT_LT(took, test::testTime(30s)) << kind;
        // The one in the worker's process group went with it; the escaped one is ours to end.
        std::string text = test::readFile(marks);
        auto at = text.find("descendant ");
        ASSERT_NE(at, std::string::npos);
        // "descendant " is 11 characters long, so the pid starts there, and stoi stops after its
        // last digit.
        pid_t pid = std::stoi(text.substr(at + 11));
        if (std::string(kind) == "fd3_descendant") {
            EXPECT_TRUE(endsWithin(pid, 10s)) << "descendant still running";
        } else {
            ::kill(pid, SIGKILL);
        }
    }
}

TEST_F(TokenWorker, ModuleFromTheEnvironmentWhenThePathIsEmpty) {
    ::setenv("QUILLA_DLL_PATH", kSoftHsmModule, 1);
    // With an empty path the worker takes the module from QUILLA_DLL_PATH, which it inherits from
    // this process.
    auto r = run(op("scan", ""));
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(r.reply.Tokens->size(), 1u);
}

// callTokenWorker starts this very program as the worker (see main below).
TEST_F(TokenWorker, CallWritesOneTimingLineWithoutSecrets) {
    Bytes digest = digestOf("sha256", "trace me");
    auto ok = callTokenWorker(signRequest(digest));
    ASSERT_TRUE(ok.ok()) << ok.error->text();
    // The second call fails on purpose: a failed operation must leave its line in the log too,
    // which makes the two lines counted below.
    auto failed = callTokenWorker(op("scan", fault({"exit_code=2"}, "exit.so")));
    ASSERT_FALSE(failed.ok());
    std::string dir = home.file(".quillasign");
    std::string log = test::readFile(dir + "/driver-timing.log");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Directory and file are open to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir + "/driver-timing.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(countOf(log, "\n"), 2u) << log;
    // The driver appears by its file name, without the directory.
    EXPECT_NE(log.find(" operation=sign driver=libsofthsm2.so elapsed_ms="), std::string::npos);
    EXPECT_NE(log.find(" stages=map[initialize_ms:"), std::string::npos);
    EXPECT_NE(log.find(" sign_logout_ms:"), std::string::npos);
    EXPECT_NE(log.find(" validate_ms:"), std::string::npos);
    EXPECT_NE(log.find("] success=true\n"), std::string::npos);
    EXPECT_NE(log.find(" operation=scan driver=exit.so elapsed_ms="), std::string::npos);
    // The worker ended without a reply, so the map of stages is empty.
    EXPECT_NE(log.find(" stages=map[] success=false\n"), std::string::npos);
    // The digest is looked for in both base64 and hex. The first 40 base64 characters of the
    // certificate stand for its first 30 bytes, enough to find it even if the log had cut it
    // short.
    for (const std::string& secret : {token.pin(), base64Encode(bytesToString(digest)),
                                      hexLower(digest), base64Encode(identity.der).substr(0, 40)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(TokenWorker, UnwritableHomeChangesNothingButTheTrace) {
    ::setenv("HOME", "/proc/nonexistent-home", 1);
    // No directory can be made under /proc, whatever rights the test runs with, so the log cannot
    // be written. The operation must still return its result.
    auto r = callTokenWorker(op("scan"));
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(r.reply.Tokens->size(), 1u);
}

TEST_F(TokenWorker, ScanDeadlineThroughTheRealCall) {
    WorkerDeadlines shortScan;
    // Only the scan's deadline is shortened. The driver hangs in C_Initialize, so the call can
    // return in time only if this value is the one used.
    shortScan.scan = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto r = callTokenWorker(op("scan", fault({"init_hang"}, "hang.so")), shortScan);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::testTime(5s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(),
              "Driver USB quá thời hạn xử lý; tiến trình đã được dừng. Vui lòng thử lại");
}

TEST(AgentParent, EndsWithStatusTwoWhenItsParentIsNotTheNamedOne) {
    // This test process is the agent's parent; the agent is told another one.
    // Its own network namespace keeps the agent's fixed port off the machine's.
    auto r = test::runCommand({"unshare", "-n", "--", test::binPath("oru-desktop")}, "",
                              {{"QUILLA_PARENT_PID", "999999"}}, 20s);
    // The pid given is not that of this process, so the agent has to end by itself, well before
    // the 20 seconds run out.
    EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
}  // namespace quilla
