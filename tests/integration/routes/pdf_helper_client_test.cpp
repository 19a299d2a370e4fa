// The agent's client of the PDF helper: against the real quilla-pdf-helper
// (checked with pdfsig and qpdf), and against stand-in helpers that misbehave
// in each way the client must survive. Every stand-in records its process id,
// so each case also proves that no helper was left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "service/pdf_helper_client.hpp"
#include "support/codec.hpp"
#include "support/helpers.hpp"
#include "support/pdf_samples.hpp"
#include "support/signature_checks.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"
#include "support/timing.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

// A signer that takes its time, as a token does while the user waits.
class SlowSigner : public SoftwareSigner {
  public:
    // Key and certificate come from one identity, so the signature made after the wait is a
    // genuine one; only its timing differs.
    SlowSigner(const TestIdentity& id, std::chrono::milliseconds delay)
        : SoftwareSigner(id.keyPem, id.certPem), delay_(delay) {}
    // The wait comes first and nothing cuts it short, so the base class still signs, and counts
    // the call, even when the helper's deadline ran out meanwhile.
    Result<Bytes> Sign(const Bytes& digest) override {
        std::this_thread::sleep_for(delay_);
        return SoftwareSigner::Sign(digest);
    }

  private:
    std::chrono::milliseconds delay_;
};

// One identity serves the whole suite, while the directory and options are new for each test. A
// test hands run() a few lines of Python; standIn() wraps them into a script, the client talks to
// that script, and the files it leaves in dir_ show what it was sent and whether it is gone.
class PdfHelperClient : public ::testing::Test {
  protected:
    // The directory comes first because the identity is made inside it; the teardown deletes them
    // the other way round.
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        id_ = new TestIdentity(makeIdentity(keys_->path(), "signer"));
    }
    static void TearDownTestSuite() {
        delete id_;
        delete keys_;
    }

    // A stand-in helper: a Python script that records its pid and what it was
    // asked, then runs `body` (with send() and recv() at hand).
    std::string standIn(const std::string& body) {
        // The name is the same for each call, so a second run() in one test replaces the script.
        // The pid and request files are overwritten only once the new script starts; until then
        // they still describe the earlier run.
        std::string path = dir_.file("helper");
        // The pid is written before the request is read, so a helper stuck at any later point can
        // still be looked up. CPython closes the dropped file objects at once, which puts both
        // files on disk before `body` runs and may be killed. DIGEST holds the 32 bytes 0 to 31,
        // the length of a SHA-256 digest. At the end of input recv() returns None instead of
        // failing.
        writeFile(
            path,
            "#!/usr/bin/python3\n"
            "import base64, json, os, sys, time\n"
            "DIR = '" +
                dir_.path() +
                "'\n"
                "open(DIR + '/pid', 'w').write(str(os.getpid()))\n"
                "def send(m):\n"
                "    sys.stdout.write(json.dumps(m) + '\\n'); sys.stdout.flush()\n"
                "def recv():\n"
                "    line = sys.stdin.readline()\n"
                "    return json.loads(line) if line else None\n"
                "req = recv()\n"
                "open(DIR + '/request', 'w').write(json.dumps({\n"
                "    'keys': list(req.keys()), 'pdfSize': len(base64.b64decode(req['pdf'])),\n"
                "    'page': req['page'], 'appearance': req['appearance'],\n"
                "    'certificate': req['certificate']}))\n"
                "DIGEST = base64.b64encode(bytes(range(32))).decode()\n" +
                body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Gives the client's result back untouched, after checking for a leftover process whatever
    // that result was. A body that sleeps longer than the deadline is how a test makes the client
    // kill its helper.
    Result<Bytes> run(const std::string& body, InvoiceSigner& signer,
                      std::chrono::milliseconds deadline = testTime(20s),
                      const Bytes& pdf = samplePdf()) {
        auto r = signPDFWithHelper({.program = standIn(body), .deadline = deadline}, pdf,
                                   signer.Certificate(), signer, options_);
        expectNoHelperLeft();
        return r;
    }

    // Must run straight after the client returns: by then the client has to have both ended the
    // child and waited for it.
    void expectNoHelperLeft() {
        std::string pid = readFile(dir_.file("pid"));
        // No pid means that the script never got as far as its first lines, for instance because
        // the client refused the PDF beforehand, so there is no process to look for.
        if (pid.empty()) {
            return;
        }
        // Cleared so that the ESRCH expected below can only come from this kill().
        errno = 0;
        // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
        // nobody waited for still exists as a zombie, so this fails for a client that kills
        // without reaping.
        EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "helper " << pid << " still exists";
        EXPECT_EQ(errno, ESRCH);
    }

    // A missing or unreadable request file gives a null value, so the comparisons in the tests
    // fail instead of throwing.
    Json request() { return parseJson(readFile(dir_.file("request"))).value_or(Json()); }

    static Bytes samplePdf() { return stringToBytes(makeSamplePdf()); }

    // Holds the script and all it writes: pid, request and, in one test, the signature it
    // received.
    TempDir dir_;
    PDFOptions options_;
    static TempDir* keys_;
    static TestIdentity* id_;
};
TempDir* PdfHelperClient::keys_ = nullptr;
TestIdentity* PdfHelperClient::id_ = nullptr;

TEST_F(PdfHelperClient, TheRealHelperSignsAndPdfsigAgrees) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    // The Vietnamese letters are deliberate: "ệ" has no place in PDF's own single-byte encoding,
    // so the reason must be written as UTF-16, which the last check of this test looks for.
    options_ = {.Reason = "Duyệt",
                .Location = "Hà Nội",
                .Page = 1,
                .Visible = true,
                .X = 50,
                .Y = 60,
                .Width = 200,
                .Height = 50};
    Bytes pdf = samplePdf();
    auto signedPdf = signPDFWithOptions(pdf, signer.Certificate(), signer, options_);
    ASSERT_TRUE(signedPdf) << signedPdf.error().text();
    EXPECT_EQ(signer.signCalls(), 1);
    // An assertion rather than an expectation, since std::equal below reads as many bytes of the
    // result as the input has.
    ASSERT_GT(signedPdf->size(), pdf.size());
    // The signature has to be appended: the input stays byte for byte at the front, which is also
    // what keeps earlier signatures in a file valid.
    EXPECT_TRUE(std::equal(pdf.begin(), pdf.end(), signedPdf->begin()));
    PdfCheck check = checkSignedPdf(bytesToString(*signedPdf));
    EXPECT_EQ(check.validSignatures, 1) << check.report;
    EXPECT_TRUE(check.wholeDocument) << check.report;
    EXPECT_TRUE(check.qpdfClean) << check.report;
    // FEFF is the byte order mark that opens a UTF-16 text string, here in hexadecimal form.
    EXPECT_NE(bytesToString(*signedPdf).find("/Reason <FEFF"), std::string::npos);
}

TEST_F(PdfHelperClient, TheHelpersRefusalComesBackWithoutAnySigning) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    options_.Page = 3;  // of a one-page PDF
    auto r = signPDFWithOptions(samplePdf(), signer.Certificate(), signer, options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PDF: invalid PDF page");
    // The refusal has to arrive before a digest does, or the user would be asked to sign for a
    // page that does not exist.
    EXPECT_EQ(signer.signCalls(), 0);
}

// The check made before anyone is asked for a PIN refuses only PDFs that the
// real helper cannot open either (and so never signs a digest for); every
// kind of readable PDF passes it and is signed. The helper's reasons come
// back behind one "PDF: ".
TEST_F(PdfHelperClient, TheCheckBeforeThePinRefusesOnlyWhatTheHelperCannotRead) {
    const std::string sample = makeSamplePdf();
    // Rewrites the sample with qpdf, as in "qpdf --linearize in.pdf out.pdf". Exit status 0 is
    // demanded because qpdf reports mere warnings with status 3. The result is read into the
    // string before the temporary directory goes.
    auto converted = [&](std::vector<std::string> args) {
        TempDir tmp;
        writeFile(tmp.file("in.pdf"), sample);
        args.insert(args.begin(), "qpdf");
        args.push_back(tmp.file("in.pdf"));
        args.push_back(tmp.file("out.pdf"));
        auto r = runCommand(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return readFile(tmp.file("out.pdf"));
    };
    SoftwareSigner first(id_->keyPem, id_->certPem);
    // Signing it once yields a file with an appended update, used below as the input of a second
    // signature.
    auto signedOnce =
        signPDFWithOptions(stringToBytes(sample), first.Certificate(), first, options_);
    ASSERT_TRUE(signedOnce) << signedOnce.error().text();

    // The reader looks for startxref in the last 1054 bytes.
    const size_t tail = sample.size() - sample.rfind("startxref");
    // Also keeps 1054 - tail from wrapping round, as both are unsigned.
    ASSERT_LT(tail, 1054u);
    // The padding sets the distance exactly. With a tail of 30 bytes, 1024 newlines put startxref
    // 1054 bytes before the end, the last place accepted; the unreadable list adds one more for
    // 1055.
    const std::pair<const char*, std::string> readable[] = {
        {"a plain cross-reference table", sample},
        {"startxref 1054 bytes before the end", sample + std::string(1054 - tail, '\n')},
        {"a cross-reference stream", converted({"--object-streams=generate"})},
        {"a linearized file", converted({"--linearize"})},
        {"a file signed before", bytesToString(*signedOnce)},
    };
    for (const auto& [name, pdf] : readable) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(checkPDFBeforeSigning(pdf));
        SoftwareSigner signer(id_->keyPem, id_->certPem);
        auto r = signPDFWithOptions(stringToBytes(pdf), signer.Certificate(), signer, options_);
        EXPECT_TRUE(r) << r.error().text();
    }

    size_t startxref = sample.rfind("startxref");
    ASSERT_NE(startxref, std::string::npos);
    // The broken files keep the sample's body and replace only its ending, apart from the halved
    // and the padded one. Offset 3 lies inside the header at the start of the file, where no
    // cross-reference can begin.
    const std::pair<const char*, std::string> unreadable[] = {
        {"cut short", sample.substr(0, sample.size() / 2)},
        {"startxref names a place past the end",
         sample.substr(0, startxref) + "startxref\n99999999\n%%EOF\n"},
        {"startxref names no cross-reference",
         sample.substr(0, startxref) + "startxref\n3\n%%EOF\n"},
        {"startxref without an offset", sample.substr(0, startxref) + "startxref\n%%EOF\n"},
        {"startxref 1055 bytes before the end", sample + std::string(1055 - tail, '\n')},
    };
    for (const auto& [name, pdf] : unreadable) {
        SCOPED_TRACE(name);
        auto checked = checkPDFBeforeSigning(pdf);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().text().starts_with("PDF: ")) << checked.error().text();
        SoftwareSigner signer(id_->keyPem, id_->certPem);
        auto r = signPDFWithOptions(stringToBytes(pdf), signer.Certificate(), signer, options_);
        ASSERT_FALSE(r);
        EXPECT_EQ(signer.signCalls(), 0);
        EXPECT_TRUE(r.error().text().starts_with("PDF: ")) << r.error().text();
        // The same reason as the helper's, behind one "PDF: ".
        EXPECT_EQ(checked.error().text(), r.error().text());
    }
    // Nothing and too much share one text. Adding kMaxPDFSize spaces to a sample that is not empty
    // passes the limit whatever the sample's length.
    EXPECT_EQ(checkPDFBeforeSigning("").error().text(), kPDFSizeText);
    EXPECT_EQ(checkPDFBeforeSigning(sample + std::string(kMaxPDFSize, ' ')).error().text(),
              kPDFSizeText);
}

TEST_F(PdfHelperClient, SendsTheRequestTheHelperReads) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    // Page 2 does not exist in the sample, yet the request goes out: the client leaves judging the
    // page to the helper. Y and Location are left unset to show how defaults travel.
    options_ = {.Reason = "<&>",
                .Page = 2,
                .Visible = true,
                .X = 1.5,
                .Width = 10,
                .Height = 20,
                .Image = {1, 2, 3}};
    // An error reply is the shortest way to end the exchange, and it comes after the prelude has
    // saved the request.
    auto r = run("send({'type': 'error', 'error': 'seen'})", signer);
    EXPECT_EQ(r.error().text(), "PDF: seen");
    Json req = request();
    EXPECT_EQ(req["keys"], Json::parse(R"(["pdf","certificate","page","appearance"])"));
    EXPECT_EQ(req["page"], 2);
    // The unset Y arrives as 0.0 while the unset Location is absent altogether. The image bytes 1,
    // 2, 3 become "AQID" in base64.
    EXPECT_EQ(req["appearance"],
              Json::parse(R"({"reason":"<&>","page":2,"visible":true,"x":1.5,"y":0.0,)"
                          R"("width":10.0,"height":20.0,"image":"AQID"})"));
    EXPECT_EQ(req["certificate"], base64Encode(id_->der));
    EXPECT_EQ(signer.signCalls(), 0);
}

TEST_F(PdfHelperClient, TheSizeLimitIsTwentyMebibytes) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    Bytes pdf = stringToBytes(makeSamplePdf({.exactSize = kMaxPDFSize}));
    ASSERT_EQ(pdf.size(), kMaxPDFSize);
    // Exactly at the limit still reaches the helper, which counts the bytes after decoding, so
    // nothing was lost on the way.
    auto r = run("send({'type': 'error', 'error': 'seen'})", signer, testTime(20s), pdf);
    EXPECT_EQ(r.error().text(), "PDF: seen");
    EXPECT_EQ(request()["pdfSize"], kMaxPDFSize);

    // One byte more must be refused before any process starts. The pid file of the first run is
    // removed for that proof, as it would otherwise pass for a new one.
    pdf.push_back('\n');
    ::unlink(dir_.file("pid").c_str());
    r = run("send({'type': 'error', 'error': 'seen'})", signer, testTime(20s), pdf);
    EXPECT_EQ(r.error().text(), kPDFSizeText);
    EXPECT_EQ(readFile(dir_.file("pid")), "") << "the helper was started";
    r = run("send({'type': 'error', 'error': 'seen'})", signer, testTime(20s), Bytes{});
    EXPECT_EQ(r.error().text(), kPDFSizeText);
    EXPECT_EQ(signer.signCalls(), 0);
}

TEST_F(PdfHelperClient, ProtocolFaultsOfTheHelper) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // exact, or a prefix when it ends with ": "
        // Tells how far the exchange may get: 0 when the fault shows before a valid digest was
        // signed, 1 when it follows the signature. A second digest is refused, not signed, hence 1
        // there.
        int signCalls;
    };
    // Two rules are easy to miss. A complete result counts for nothing if the helper then exits
    // with 3. And the two long outputs are the same unclosed JSON string: 41 MiB runs into the 40
    // MiB limit, 1 MiB simply ends too early, and each has its own error.
    const std::vector<Case> cases = {
        {"result before any digest",
         "send({'type': 'result', 'pdf': base64.b64encode(b'%PDF-1.4').decode()})",
         kPDFNoDocumentText, 0},
        {"a second digest",
         "send({'type': 'digest', 'digest': DIGEST}); recv()\n"
         "send({'type': 'digest', 'digest': DIGEST}); recv()",
         kPDFInvalidRequestText, 1},
        {"a digest of SHA-1 length",
         "send({'type': 'digest', 'digest': base64.b64encode(bytes(20)).decode()})",
         kPDFInvalidRequestText, 0},
        {"an unknown message type", "send({'type': 'progress', 'percent': 50})", kPDFUnexpectedText,
         0},
        {"an empty result after the signature",
         "send({'type': 'digest', 'digest': DIGEST}); recv()\n"
         "send({'type': 'result', 'pdf': ''})",
         kPDFNoDocumentText, 1},
        {"text that is not JSON", "print('Traceback (most recent call last):', flush=True)",
         "PDF helper: ", 0},
        {"an end without any answer", "sys.exit(0)", "PDF helper: EOF", 0},
        {"a result followed by a failing exit",
         "send({'type': 'digest', 'digest': DIGEST}); recv()\n"
         "send({'type': 'result', 'pdf': base64.b64encode(b'%PDF-1.4').decode()})\n"
         "sys.exit(3)",
         "exit status 3", 1},
        {"more than 40 MiB of output",
         "sys.stdout.write('{\"type\": \"result\", \"pdf\": \"' + 'A' * (41 << 20)); "
         "sys.stdout.flush()",
         "PDF helper: output over its limit of 40 MiB", 0},
        {"output cut short below the limit",
         "sys.stdout.write('{\"type\": \"result\", \"pdf\": \"' + 'A' * (1 << 20)); "
         "sys.stdout.flush()",
         "PDF helper: unexpected EOF", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new signer for each case, so its count starts at zero.
        SoftwareSigner signer(id_->keyPem, id_->certPem);
        auto r = run(c.body, signer);
        ASSERT_FALSE(r);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.error);
        }
        EXPECT_EQ(signer.signCalls(), c.signCalls);
    }
}

TEST_F(PdfHelperClient, AWellBehavedExchangeReturnsTheHelpersDocument) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    // The last line of the script reads until its input ends, so the client must close that pipe
    // after the signature or the helper would hang until the deadline. Anything further sent gives
    // status 4, which fails the run.
    auto r =
        run("send({'type': 'digest', 'digest': DIGEST}); r = recv()\n"
            "open(DIR + '/signature', 'w').write(r['signature'])\n"
            "send({'type': 'result', 'pdf': base64.b64encode(b'%PDF signed').decode()})\n"
            "sys.exit(0 if sys.stdin.read() == '' else 4)",
            signer);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(bytesToString(*r), "%PDF signed");
    auto sig = base64Decode(readFile(dir_.file("signature")));
    ASSERT_TRUE(sig);
    // Rebuilds the script's DIGEST, bytes 0 to 31; the size is given because the first byte is a
    // zero.
    std::string digest(32, '\0');
    for (int i = 0; i < 32; ++i) {
        digest[i] = static_cast<char>(i);
    }
    // Comparing with a second signature works only while the signer is deterministic, giving the
    // same bytes for the same digest.
    auto again = signer.Sign(stringToBytes(digest));
    EXPECT_EQ(*sig, *again);
}

TEST_F(PdfHelperClient, TheSignersFailureEndsTheHelper) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    signer.failWith("CKR_PIN_INCORRECT");
    // After recv() returns, even at the end of its input, the script sleeps for ten minutes.
    // Closing the pipe is therefore not enough, and the client has to kill it. The signer's own
    // text comes back without a prefix.
    auto r = run("send({'type': 'digest', 'digest': DIGEST}); recv(); time.sleep(600)", signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "CKR_PIN_INCORRECT");
}

TEST_F(PdfHelperClient, AMissingHelperIsReportedWithTheSystemsReason) {
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    // Calls the client directly, because run() would write a script first.
    auto r = signPDFWithHelper({.program = dir_.file("no-such-helper")}, samplePdf(),
                               signer.Certificate(), signer, options_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("không mở được PDF helper: ")) << r.error().text();
    EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos);
}

TEST_F(PdfHelperClient, TheDeadlineCoversTheWholeExchange) {
    // A helper that never answers: killed at the deadline, the read fails.
    SoftwareSigner signer(id_->keyPem, id_->certPem);
    auto start = std::chrono::steady_clock::now();
    // Half a second may pass before Python has even started. The outcome is the same: the read
    // fails, and the check for leftovers accepts a missing pid.
    auto r = run("time.sleep(600)", signer, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("PDF helper: ")) << r.error().text();
    // Far below the script's sleep of 600 s, so returning in time means that the helper was
    // killed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testTime(30s));

    // A signature still being made when the deadline passes fails on its write.
    // The deadline leaves the helper time to start and ask on a loaded machine;
    // the signer outlasts it.
    const auto deadline = testTime(2s);
    // With unscaled times the helper asks at once, is killed at 2 s, and the signature is ready at
    // 3 s. Writing it to a pipe without a reader gives EPIPE, which must come back as an error and
    // not end the process by SIGPIPE.
    SlowSigner slow(*id_, deadline + 1s);
    r = run("send({'type': 'digest', 'digest': DIGEST}); recv(); time.sleep(600)", slow, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "write: Broken pipe");
    // The signer is not interrupted: the signature is made once although nobody is left to take
    // it.
    EXPECT_EQ(slow.signCalls(), 1);
}

}  // namespace
}  // namespace quilla::test
