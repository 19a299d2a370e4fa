// The token router and the signers over real token workers (this program
// started with "--token-worker"), SoftHSM and the fault module.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/fault_pkcs11.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/globals.hpp"
#include "token/reader.hpp"
#include "token/signers.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using test::kSoftHsmModule;

// The CKA_ID as raw bytes. SetUp imports the identity under the same ID written as hex text,
// "a1b2", so the two must change together.
const Bytes kCertID = {0xa1, 0xb2};

Bytes sha256(const std::string& data) {
    Bytes d(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return d;
}

// A line holding the word twice counts once. A file that does not exist yet counts as 0, because
// getline fails at once, so the result can be polled before a worker has written its first mark.
size_t linesWith(const std::string& path, const std::string& word) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find(word) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Each test gets its own home and files directories and a token holding one RSA identity. The
// environment belongs to the whole process and the workers inherit it, so SetUp clears the driver
// variables that an earlier test may have set.
class TokenRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("QUILLA_DLL_PATH");
        ::unsetenv("ORU_DLL_PATH");
        identity = test::makeIdentity(files.path(), "signer");
        token.importIdentity(identity, "a1b2");
        token.activate();
    }

    std::shared_ptr<TokenReader> reader(const std::vector<std::string>& paths) {
        auto r = newTokenReaderFromPaths(paths);
        EXPECT_TRUE(r) << r.error().text();
        return *r;
    }

    std::string fault(const std::string& name, const std::vector<std::string>& config) {
        return test::makeFaultModule(files.path(), name, config);
    }

    // Reads the PEM file on the first call and keeps the result. The fixture owns the certificate:
    // callers borrow the pointer and must not free it or use it after the test.
    X509* certificate() {
        if (!cert_) {
            FILE* f = std::fopen(identity.certPem.c_str(), "r");
            cert_.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
            std::fclose(f);
        }
        return cert_.get();
    }

    // Checks a signature with the openssl program instead of the code under test. The option
    // digest:sha256 tells pkeyutl that its input is already a SHA-256 digest, so the caller passes
    // the 32-byte hash and not the data.
    bool opensslVerifies(const Bytes& digest, const Bytes& sig) {
        test::writeFile(files.file("d.bin"), bytesToString(digest));
        test::writeFile(files.file("s.bin"), bytesToString(sig));
        return test::runCommand({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                                 identity.certPem, "-in", files.file("d.bin"), "-sigfile",
                                 files.file("s.bin"), "-pkeyopt", "digest:sha256"})
                   .exitCode == 0;
    }

    test::TempDir home, files;
    test::SoftHsmToken token;
    test::TestIdentity identity;
    std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, X509_free};
};

TEST_F(TokenRouter, ScansSignsAndVerifies) {
    auto r = reader({kSoftHsmModule});
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 1u);
    const TokenInfo& t = (*tokens)[0];
    // The router gives out ids of its own, from 1 upwards, and keeps the driver's slot number in
    // NativeSlot. The worker's own reply leaves NativeSlot at 0 and DriverPath empty, so both must
    // have been filled in on this side.
    EXPECT_GE(t.SlotID, 1u);
    EXPECT_NE(t.NativeSlot, 0u);
    EXPECT_EQ(t.DriverPath, kSoftHsmModule);
    ASSERT_EQ(r->scannedCertificates(t.SlotID).size(), 1u);
    // An id that was not given out yields an empty list, not an error.
    EXPECT_TRUE(r->scannedCertificates(t.SlotID + 100).empty());

    Bytes digest = sha256("invoice");
    auto sig = r->SignHash(t.SlotID, token.pin(), kCertID, digest);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(opensslVerifies(digest, *sig));
    // RSA PKCS#1 v1.5 signatures hold no random part. Signing the data must therefore give exactly
    // the bytes that signing its SHA-256 digest gave.
    auto raw = r->SignRawData(t.SlotID, token.pin(), kCertID, stringToBytes("invoice"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, *sig);
    // The log lies under HOME, which is why SetUp points HOME at a temporary directory.
    EXPECT_NE(test::readFile(home.file(".quillasign/driver-timing.log"))
                  .find("operation=sign_lock wait_ms="),
              std::string::npos);

    auto listed = r->ListCertificates(t.SlotID);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    // This PIN does reach the token, so the refusal comes from the driver's login and keeps its
    // PKCS#11 return value in the text.
    auto wrongPin = r->SignHash(t.SlotID, "000000", kCertID, digest);
    ASSERT_FALSE(wrongPin);
    EXPECT_EQ(wrongPin.error().text(),
              "failed to login: pkcs11: 0xA0: CKR_PIN_INCORRECT (verify PIN)");
    // The count must return to zero after the failed signing as well as the good ones, because
    // scans give way while it is raised.
    EXPECT_EQ(tokenInteractions.load(), 0);
}

TEST_F(TokenRouter, SignersGiveTheSameBytesLocallyAndThroughTheRemoteInterface) {
    auto r = reader({kSoftHsmModule});
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens);
    uint64_t slot = (*tokens)[0].SlotID;
    TokenSigner local(r, slot, token.pin(), kCertID, certificate());
    RemoteSigner remote(r, slot, token.pin(), kCertID, certificate());
    // EVP_PKEY_eq returns 1 for equal keys but negative values for keys it cannot compare, so the
    // result is compared with 1 and not taken as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(local.Public(), X509_get0_pubkey(certificate())), 1);
    Bytes data = stringToBytes("same data, same signature");
    auto a = local.SignRawData(data);
    auto b = remote.SignRawData(data);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);
    // Sign takes a finished digest while SignRawData takes the data. Equal results show that
    // SignRawData hashes with SHA-256 before it signs.
    auto viaSign = local.Sign(sha256("same data, same signature"));
    ASSERT_TRUE(viaSign);
    EXPECT_EQ(*viaSign, *a);
}

// A remote reader whose answers the test chooses (the hub is outside the agent).
class ScriptedRemote final : public TokenAccess {
  public:
    explicit ScriptedRemote(Bytes answer) : answer_(std::move(answer)) {}
    Result<std::vector<TokenInfo>> ListTokens() override { return std::vector<TokenInfo>{}; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{};
    }
    // Slot, PIN, certificate ID and digest are all ignored, so a bad answer can only be caught by
    // the signer that receives it.
    Result<Bytes> SignHash(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return answer_;
    }
    // Fails so that a Sign that wrongly took the raw data path would show up in the test.
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not used");
    }

  private:
    Bytes answer_;
};

TEST_F(TokenRouter, RemoteSignerRefusesEmptyAndWrongSignatures) {
    auto r = reader({kSoftHsmModule});
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens);
    Bytes digest = sha256("x");
    auto good = r->SignHash((*tokens)[0].SlotID, token.pin(), kCertID, digest);
    ASSERT_TRUE(good);
    Bytes corrupted = *good;
    // Flips one bit of the last byte. The length stays right, so only a real verification can tell
    // this signature from the good one.
    corrupted.back() ^= 1;
    struct Case {
        Bytes answer;
        std::string error;
    } cases[] = {
        {{}, "remote signature is empty"},
        {corrupted, "remote signature verification failed: crypto/rsa: verification error"},
        {*good, ""},
    };
    // An empty error text marks the case that must succeed. Slot 1 and the PIN "pin" are
    // arbitrary, since ScriptedRemote looks at neither.
    for (const auto& c : cases) {
        RemoteSigner s(std::make_shared<ScriptedRemote>(c.answer), 1, "pin", kCertID,
                       certificate());
        auto got = s.Sign(digest);
        if (c.error.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *good);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

// Both drivers reach the same token, so its serial number comes up twice. The entry of the driver
// listed first is kept, and signing goes through that driver.
TEST_F(TokenRouter, SameTokenFromTwoDriversAppearsOnceWithTheFirstRoute) {
    std::string second = fault("second.so", {});
    auto r = reader({kSoftHsmModule, second});
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0].DriverPath, kSoftHsmModule);
    // A driver whose token was dropped as a duplicate still counts as one that found a token.
    EXPECT_TRUE(successfulDrivers.contains(second));
}

TEST_F(TokenRouter, DriversThatFoundATokenAreScannedFirst) {
    std::string marks = files.file("order.marks");
    std::string empty = fault("empty.so", {"no_tokens", "touch=" + marks});
    std::string finds = fault("finds.so", {"touch=" + marks});
    auto r = reader({empty, finds});
    // The first scan follows the given order, empty.so then finds.so, and learns that only
    // finds.so has a token. The second scan therefore starts with finds.so, which gives the four
    // marks expected below.
    ASSERT_TRUE(r->ListTokens());
    ASSERT_TRUE(r->ListTokens());
    std::vector<std::string> order;
    std::ifstream in(marks);
    for (std::string line; std::getline(in, line);) {
        // The module name is the last word of a mark. For a line without a space rfind gives npos,
        // and npos + 1 is 0, so the whole line is kept.
        order.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"empty.so", "finds.so", "finds.so", "empty.so"}));
}

// With blank serials nothing proves that two entries are the same token, so the fixture's token
// and "Twin" must both stay, each under its own id.
TEST_F(TokenRouter, TokensWithoutSerialNumbersAreNeverMerged) {
    token.addToken("Twin");
    auto r = reader({fault("noserial.so", {"serial="})});
    auto tokens = r->ListTokens();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 2u);
    EXPECT_NE((*tokens)[0].SlotID, (*tokens)[1].SlotID);
}

TEST_F(TokenRouter, VirtualIdsSurviveReplugIntoTheSameSlotOnly) {
    // The module's .conf file decides how it behaves. Every operation loads the module in a new
    // worker, so rewriting the file between calls acts like moving the token while the reader
    // stays the same.
    std::string module = fault("plug.so", {});
    auto r = reader({module});
    auto first = r->ListTokens();
    ASSERT_TRUE(first);
    uint64_t id = (*first)[0].SlotID;

    test::writeFile(module + ".conf", "no_tokens\n");  // unplugged
    auto gone = r->ListTokens();
    ASSERT_TRUE(gone);
    // A driver that works but sees no token gives a successful, empty list.
    EXPECT_TRUE(gone->empty());
    // The last scan no longer holds this id, so the listing is refused with the text for a token
    // that has changed.
    auto listing = r->ListCertificates(id);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().text(), "USB đã thay đổi; vui lòng quét và chọn lại chứng thư");

    test::writeFile(module + ".conf", "\n");  // back in the same slot
    auto back = r->ListTokens();
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].SlotID, id);

    test::writeFile(module + ".conf", "no_tokens\n");  // pulled after the scan
    // Here the last scan still holds the id, and only the listing's own look at the driver finds
    // the token gone. That is why the text differs from the one above.
    auto pulled = r->ListCertificates(id);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().text(), "USB đã bị rút hoặc thay thế; vui lòng quét lại");

    test::writeFile(module + ".conf", "slot_shift=5\n");  // another slot
    auto moved = r->ListTokens();
    ASSERT_TRUE(moved);
    // An id stands for a token in a given slot: the same token five slots further on gets a new
    // one.
    EXPECT_NE((*moved)[0].SlotID, id);
    EXPECT_EQ((*moved)[0].NativeSlot, (*back)[0].NativeSlot + 5);

    // A second router over the same driver sees the same ids.
    test::writeFile(module + ".conf", "\n");
    // Ids are shared between readers. The original slot gets its first id back even though the
    // token had another id in between.
    auto other = reader({module});
    auto again = other->ListTokens();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].SlotID, id);
}

TEST_F(TokenRouter, FailingDriversAreReportedOnlyWhenNoTokenWasFound) {
    std::string bad1 = fault("bad1.so", {"init_fail=0x30"});
    std::string bad2 = fault("bad2.so", {"slotlist_fail"});
    // One good driver is enough: the failure of bad1.so is left out of the result.
    auto mixed = reader({bad1, kSoftHsmModule});
    auto found = mixed->ListTokens();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->size(), 1u);

    auto allBad = reader({bad1, bad2});
    auto none = allBad->ListTokens();
    ASSERT_FALSE(none);
    // With no token found, each failure is one line with the driver's file name in front, in the
    // order of the drivers.
    EXPECT_EQ(none.error().text(),
              "bad1.so: failed to initialize PKCS#11 context: pkcs11: 0x30: CKR_DEVICE_ERROR\n"
              "bad2.so: failed to get slot list: pkcs11: 0x30: CKR_DEVICE_ERROR");
}

TEST_F(TokenRouter, SigningRefusals) {
    // An EC certificate on the token next to the RSA identity.
    auto ec = test::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                files.file("ec.key"), "-outform", "DER", "-out",
                                files.file("ec.der"), "-subj", "/CN=EC", "-days", "30"});
    ASSERT_EQ(ec.exitCode, 0) << ec.err;
    // Only the certificate goes onto the token, without its private key, so the refusal below has
    // to rest on the certificate's key type.
    token.importCertificate(files.file("ec.der"), "c3");

    std::string marks = files.file("dup.marks");
    auto dup = reader({fault("dup.so", {"dup_cert", "touch=" + marks})});
    auto dupTokens = dup->ScanTokens();
    ASSERT_TRUE(dupTokens);
    uint64_t dupSlot = (*dupTokens)[0].SlotID;
    // Taken after the scan as the baseline for the check at the end. Only dup.so writes to this
    // file.
    size_t runs = linesWith(marks, "init");

    auto r = reader({kSoftHsmModule});
    // ListTokens gives a valid slot id but reads no certificates, so the signing below has none to
    // match the ID against and is refused.
    auto unscanned = r->ListTokens();  // without certificates
    ASSERT_TRUE(unscanned);
    uint64_t slot = (*unscanned)[0].SlotID;
    Bytes digest = sha256("x");
    auto notRead = r->SignHash(slot, token.pin(), kCertID, digest);
    ASSERT_FALSE(notRead);
    EXPECT_EQ(notRead.error().text(), "hãy đọc và chọn chứng thư trước khi ký");
    ASSERT_TRUE(r->ScanTokens());

    // Each case breaks one condition and keeps the others valid, so the text shows which check
    // refused. For example, 21 bytes is one more than SHA-1 gives, and 0x77 is an ID that no
    // certificate on the token has.
    struct Case {
        std::shared_ptr<TokenReader> reader;
        uint64_t slot;
        Bytes certID, digest;
        std::string error;
    } cases[] = {
        {r, slot, {}, digest, "chứng thư thiếu CKA_ID"},
        {r, slot, kCertID, Bytes(21, 1), "unsupported digest length"},
        {r, slot + 1000, kCertID, digest, "USB đã thay đổi; hãy chọn lại chứng thư"},
        {r, slot, {0x77}, digest, "hãy đọc và chọn chứng thư trước khi ký"},
        {r, slot, {0xc3}, digest, "token requires RSA certificate"},
        {dup, dupSlot, kCertID, digest, "ambiguous certificate ID"},
    };
    for (const auto& c : cases) {
        auto got = c.reader->SignHash(c.slot, token.pin(), c.certID, c.digest);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(linesWith(marks, "init"), runs) << "a worker ran for a refused signing";
    EXPECT_EQ(tokenInteractions.load(), 0);
}

TEST_F(TokenRouter, SignatureThatDoesNotVerifyIsWithheld) {
    auto r = reader({fault("badsig.so", {"bad_signature"})});
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens);
    // The driver reports success here. The signature is checked against the certificate before it
    // is handed out, so the caller gets an error and no bytes.
    auto got = r->SignHash((*tokens)[0].SlotID, token.pin(), kCertID, sha256("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "token signature verification failed: crypto/rsa: verification error");
}

TEST_F(TokenRouter, ClosedReaderAndSharedModules) {
    auto a = reader({kSoftHsmModule});
    auto b = reader({kSoftHsmModule});
    auto tokens = a->ScanTokens();
    ASSERT_TRUE(tokens);
    uint64_t slot = (*tokens)[0].SlotID;
    // Readers on the same path share one entry that counts them.
    EXPECT_EQ(tokenModules[kSoftHsmModule].refs, 2);
    a->Close();
    // A second Close of the same reader must not take away the reference that b still holds: the
    // count goes from 2 to 1, not to 0.
    a->Close();
    EXPECT_EQ(tokenModules[kSoftHsmModule].refs, 1);
    b->Close();
    // The last Close removes the entry. This has to use contains, because operator[] would insert
    // a new entry.
    EXPECT_FALSE(tokenModules.contains(kSoftHsmModule));

    auto scan = a->ScanTokens();
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().text(), "token reader closed; scan again");
    auto certs = a->ListCertificates(slot);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().text(), "token reader closed; scan again");
    // The slot and certificate were valid before Close, so only the closed state can be the cause.
    // Signing words it without the advice to scan again.
    auto sig = a->SignHash(slot, token.pin(), kCertID, sha256("x"));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().text(), "token reader closed");

    auto none = newTokenReaderFromPaths({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "không tìm thấy middleware USB; cài middleware macOS của nhà cung cấp");
    ::setenv("QUILLA_DLL_PATH", kSoftHsmModule, 1);
    // An empty path falls back to QUILLA_DLL_PATH. The variable stays set after this test, and the
    // next SetUp removes it.
    auto fromEnv = NewTokenReader("");
    ASSERT_TRUE(fromEnv);
    EXPECT_EQ((*fromEnv)->driverPaths(), std::vector<std::string>{kSoftHsmModule});
}

// The priority rule: a signing that starts while a scan is in its first (slow)
// driver waits for that driver only; the scan gives up before the second. The
// slow driver's C_Initialize waits at a gate, which the test opens only once the
// signing has raised tokenInteractions and waits for the token lock.
TEST_F(TokenRouter, SigningBehindAScanWaitsForOneDriverRunOnly) {
    std::string slowMarks = files.file("slow.marks"), nextMarks = files.file("next.marks");
    std::string gate = files.file("gate");
    std::string slow = fault("slow.so", {"init_wait=" + gate, "touch=" + slowMarks});
    std::string next = fault("next.so", {"touch=" + nextMarks});
    // The gate is open for the first scan, which runs both drivers, puts slow.so first and reads
    // the certificate that the signings need.
    test::writeFile(gate, "");
    auto r = reader({slow, next});
    auto first = r->ScanTokens();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].DriverPath, slow);
    ASSERT_EQ(linesWith(slowMarks, "init"), 1u);
    ASSERT_EQ(linesWith(nextMarks, "init"), 1u);
    // Signs once the scan's worker for the slow driver is at the gate, and
    // opens the gate once the signing waits behind it.
    auto signBehindTheScan = [&](size_t inits, const std::string& text) {
        EXPECT_TRUE(test::eventually([&] { return linesWith(slowMarks, "init") >= inits; }));
        // The signing needs a thread of its own, because it blocks on the token lock while this
        // thread opens the gate.
        auto sig = std::async(std::launch::async, [&] {
            return r->SignHash((*first)[0].SlotID, token.pin(), kCertID, sha256(text));
        });
        EXPECT_TRUE(test::eventually([] { return tokenInteractions.load() > 0; }));
        test::writeFile(gate, "");
        return sig.get();
    };

    // Closes the gate, so the next C_Initialize of slow.so blocks.
    std::filesystem::remove(gate);
    auto scan = std::async(std::launch::async, [&] { return r->ScanTokens(); });
    // Two inits are one from the first scan and one from the scan now held at the gate. Waiting
    // for both makes sure the scan has the token lock before the signing starts.
    auto sig = signBehindTheScan(2, "priority");
    ASSERT_TRUE(sig) << sig.error().text();
    auto scanned = scan.get();
    // A scan with certificates that gave way ends in an error of its own kind, which callers can
    // tell from a driver failure.
    ASSERT_FALSE(scanned);
    EXPECT_TRUE(isScanYielded(scanned.error())) << scanned.error().text();
    EXPECT_EQ(linesWith(nextMarks, "init"), 1u) << "the scan went on to the next driver";
    EXPECT_EQ(linesWith(slowMarks, "init"), 3u);  // first scan, interrupted scan, signing

    // A scan without certificates that yields returns the last completed list.
    std::filesystem::remove(gate);
    auto listing = std::async(std::launch::async, [&] { return r->ListTokens(); });
    // The fourth init is the listing's, after the three counted above.
    auto sig2 = signBehindTheScan(4, "again");
    ASSERT_TRUE(sig2) << sig2.error().text();
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().text();
    // The interrupted scan did not replace the stored list, so this is still the result of the
    // first scan.
    EXPECT_EQ(*listed, *first);
    EXPECT_EQ(linesWith(nextMarks, "init"), 1u);
}

TEST_F(TokenRouter, SigningThatCannotGetTheLockGivesUpAfterTheLockWait) {
    EXPECT_EQ(TokenTimings{}.lockWait, 10s);  // the agent's own wait
    TokenTimings timings;
    timings.lockWait = 300ms;
    auto made = newTokenReaderFromPaths({kSoftHsmModule}, timings);
    ASSERT_TRUE(made);
    auto r = *made;
    auto tokens = r->ScanTokens();
    ASSERT_TRUE(tokens);
    // Held until the end of the test, as a long scan would hold it, so the signing has to use up
    // its whole wait.
    std::unique_lock held(tokenModuleMu);
    auto start = std::chrono::steady_clock::now();
    auto got = r->SignHash((*tokens)[0].SlotID, token.pin(), kCertID, sha256("x"));
    // Only a lower bound: it shows that the signing did not give up early, while a loaded machine
    // may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "USB đang bận quét hoặc ký; yêu cầu đã kết thúc, vui lòng thử lại");
    // Giving up must also take back the raised count, or later scans would keep giving way to a
    // signing that has ended.
    EXPECT_EQ(tokenInteractions.load(), 0);
}

}  // namespace
}  // namespace quilla
