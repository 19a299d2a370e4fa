#include "helper_fixture.hpp"

#include <unistd.h>

#include <cerrno>
#include <regex>

#include "platform/child_process.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/timing.hpp"

namespace quilla::test {

TempDir* PdfHelperTest::dir_ = nullptr;
TestIdentity PdfHelperTest::signer_;
TestIdentity PdfHelperTest::other_;

void PdfHelperTest::SetUpTestSuite() {
    ignoreSigpipe();
    dir_ = new TempDir();
    signer_ = makeIdentity(dir_->path(), "signer");
    IdentityOptions o;
    o.subject = {{"CN", "Other Signer"}};
    o.serialHex = "77";
    other_ = makeIdentity(dir_->path(), "other", o);
}

void PdfHelperTest::TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
}

std::string PdfHelperTest::request(const std::string& pdf, const Json& appearance, uint32_t page,
                                   const std::string& certDer) {
    Json r = Json::object();
    r["appearance"] = appearance;
    r["certificate"] = base64Encode(certDer);
    r["page"] = page;
    r["pdf"] = base64Encode(pdf);
    return writeJson(r);
}

namespace {

// One line from `fd`, or nothing at the end of input. Only bytes not searched
// before are searched, so a long line costs linear time.
std::optional<std::string> readLine(int fd, std::string& pending) {
    size_t searched = 0;
    for (;;) {
        if (auto nl = pending.find('\n', searched); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        searched = pending.size();
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

std::string signDigest(const TestIdentity& id, const std::string& digest) {
    TempDir tmp;
    writeFile(tmp.file("digest"), digest);
    auto r = runCommand({"openssl", "pkeyutl", "-sign", "-inkey", id.keyPem, "-in",
                         tmp.file("digest"), "-out", tmp.file("sig"), "-pkeyopt", "digest:sha256"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(tmp.file("sig"));
}

}  // namespace

HelperRun PdfHelperTest::run(const std::string& requestText, Answer answer,
                             const std::string& errorText, bool closeInput) {
    HelperRun out;
    ChildOptions o;
    o.program = binPath("quilla-pdf-helper");
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    auto child = ChildProcess::start(o);
    if (!child) {
        ADD_FAILURE() << child.error().text();
        return out;
    }
    // The helper may stop reading early (a cut input); a failed write is fine then.
    (void)writeAll(child->stdinPipe().get(), requestText);
    if (closeInput) {
        child->stdinPipe().reset();
    }
    std::string pending;
    while (auto line = readLine(child->stdoutPipe().get(), pending)) {
        auto msg = parseJson(*line);
        if (!msg) {
            ADD_FAILURE() << "not JSON: " << line->substr(0, 200);
            break;
        }
        out.messages.push_back(*msg);
        std::string type = msg->value("type", "");
        if (type == "digest") {
            out.digestAsked = true;
            auto digest = base64Decode(msg->value("digest", ""));
            EXPECT_TRUE(digest && digest->size() == 32);
            Json reply = Json::object();
            switch (answer) {
                case Answer::Sign:
                    reply["signature"] = base64Encode(signDigest(signer_, bytesToString(*digest)));
                    break;
                case Answer::WrongKey:
                    reply["signature"] = base64Encode(signDigest(other_, bytesToString(*digest)));
                    break;
                case Answer::Error:
                    reply["error"] = errorText;
                    break;
                case Answer::Empty:
                    break;
                case Answer::Close:
                    child->stdinPipe().reset();
                    continue;
            }
            (void)writeAll(child->stdinPipe().get(), writeJson(reply));
        } else if (type == "result") {
            auto pdf = base64Decode(msg->value("pdf", ""));
            EXPECT_TRUE(pdf.has_value());
            out.pdf = pdf ? bytesToString(*pdf) : "";
        } else if (type == "error") {
            out.error = msg->value("error", "");
        }
    }
    child->stdinPipe().reset();
    auto status = child->wait(testDeadline(std::chrono::seconds(60)));
    out.exitCode = status.code;
    return out;
}

void PdfHelperTest::expectVerifies(const std::string& pdf, int signatures) {
    TempDir tmp;
    std::string file = tmp.file("signed.pdf");
    writeFile(file, pdf);

    auto sig = runCommand({"pdfsig", file});
    size_t valid = 0;
    for (size_t at = 0; (at = sig.out.find("Signature is Valid.", at)) != std::string::npos; ++at) {
        ++valid;
    }
    EXPECT_EQ(valid, static_cast<size_t>(signatures)) << sig.out << sig.err;

    auto check = runCommand({"qpdf", "--check", file});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    // The newest signature: openssl checks its CMS over the two byte ranges.
    std::smatch m;
    std::string tail = pdf.substr(pdf.rfind("/ByteRange ["));
    ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(\[0 +(\d+) +(\d+) +(\d+) *\])")));
    size_t b = std::stoul(m[1]), c = std::stoul(m[2]), d = std::stoul(m[3]);
    ASSERT_EQ(c + d, pdf.size());
    auto der = hexDecode(pdf.substr(b + 1, c - b - 2));
    ASSERT_TRUE(der.has_value());
    writeFile(tmp.file("sig.der"), bytesToString(*der));
    writeFile(tmp.file("content"), pdf.substr(0, b) + pdf.substr(c));
    auto cms = runCommand({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                           tmp.file("sig.der"), "-content", tmp.file("content"), "-noverify",
                           "-out", "/dev/null"});
    EXPECT_EQ(cms.exitCode, 0) << cms.err;
}

Json PdfHelperTest::inspectFile(const std::string& path, int* exitCode) {
    auto r = runCommand({binPath("quilla-pdf-helper"), "--verify", path});
    if (exitCode) {
        *exitCode = r.exitCode;
    }
    auto j = parseJson(r.out);
    EXPECT_TRUE(j.has_value()) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return j ? *j : Json();
}

Json PdfHelperTest::inspect(const std::string& pdf, int* exitCode) {
    TempDir tmp;
    writeFile(tmp.file("in.pdf"), pdf);
    return inspectFile(tmp.file("in.pdf"), exitCode);
}

std::string PdfHelperTest::qpdfConvert(const std::string& pdf,
                                       const std::vector<std::string>& args) {
    TempDir tmp;
    writeFile(tmp.file("in.pdf"), pdf);
    std::vector<std::string> argv{"qpdf"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tmp.file("in.pdf"));
    argv.push_back(tmp.file("out.pdf"));
    auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(tmp.file("out.pdf"));
}

std::string PdfHelperTest::image(const std::string& format, int width, int height) {
    TempDir tmp;
    std::string file = tmp.file("image." + format);
    // A gradient with a transparent band, so PNG output carries an alpha channel.
    auto r = runCommand({"convert", "-size", strformat("%dx%d", width, height),
                         "gradient:#c00000-#0000c0", "-alpha", "set", "-region",
                         strformat("%dx%d+0+0", width, height / 4), "-alpha", "transparent", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(file);
}

}  // namespace quilla::test
