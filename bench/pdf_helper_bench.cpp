// Signing one PDF: quilla-pdf-helper as the agent drives it against
// podofosign with a key file, alternately in one run, for documents of
// several shapes and sizes (tests/support/pdf_samples.hpp):
//  - scan: a page per MiB, each one large image of incompressible pixels;
//  - text: pages of 8 KiB of text, a page and a content stream each, so a
//    20 MiB document has about 5,000 objects;
//  - page: one page whose content stream pads the file (few objects).
//
// What is timed, for each program: from its start to its exit (wait4), with
// the same PDF, key and certificate.
//  - quilla-pdf-helper: the request (the PDF and the certificate in Base64,
//    made before the clock starts) written to its standard input, the digest
//    request read, the digest signed here with OpenSSL (RSA PKCS#1 v1.5, as
//    the token would), the answer written, the result (the signed PDF in
//    Base64) read to its end. The bench reads and writes each byte once.
//  - podofosign: reading the PDF file, signing (SHA-256, the key file),
//    writing the signed file.
// Both programs run under /usr/bin/time, which reports their maximum resident
// set and their CPU time (a child started directly by the bench would count
// the bench's own pages until it executes the program); its start is in both
// times alike. Every output is checked outside the timing, before its figures
// count: pdfsig must find a valid signature covering the whole file and qpdf
// --check must pass; the helper's outputs must also pass its own --verify
// (one valid signature covering the whole file), up to the 20 MiB that
// --verify reads: a signed 20 MiB document is longer, and --verify must refuse
// it with its size message. podofosign's are not put to
// --verify: its CMS does not name its signer by issuer and serial number, the
// one way --verify finds a signer's certificate.
//
// Usage: pdf_helper_bench KEY.pem CERT.pem CERT.der HELPER WORKDIR ROUNDS SHAPE:MIB...
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/pdf_samples.hpp"
#include "support/strings.hpp"

extern char** environ;

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

using quilla::bench::Stats;
using quilla::bench::stats;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "pdf_helper_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Sample {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system
    double peakMiB = 0;
};

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;  // our ends of its standard input and output
};

// Starts `argv` with pipes on its standard input and output when `piped`.
Child spawn(const std::vector<std::string>& argv, bool piped) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
            die("pipe failed");
        }
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        die("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        c.in = inPipe[1];
        c.out = outPipe[0];
    }
    return c;
}

std::string gRssFile;

// The most --verify reads of a file.
constexpr size_t kVerifyLimit = 20971520;

// `argv` run under /usr/bin/time, which writes the peak resident set and the
// CPU time to gRssFile.
std::vector<std::string> timed(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M %U %S", "-o", gRssFile});
    return argv;
}

// Waits for the child; the program's peak resident set and CPU time.
void reap(pid_t pid, int* status, Sample& s) {
    while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid failed");
        }
    }
    auto text = readFileLimited(gRssFile, 4096);
    if (!text) {
        die("no peak memory from /usr/bin/time");
    }
    std::string_view lines(reinterpret_cast<const char*>(text->data()), text->size());
    while (!lines.empty() && lines.back() == '\n') {
        lines.remove_suffix(1);
    }
    double kib = 0, user = 0, sys = 0;
    if (std::sscanf(std::string(lines.substr(lines.rfind('\n') + 1)).c_str(), "%lf %lf %lf", &kib,
                    &user, &sys) != 3) {
        die("no peak memory and CPU time from /usr/bin/time");
    }
    s.peakMiB = kib / 1024.0;
    s.cpuSeconds = user + sys;
}

// Reads lines from a descriptor into `buffer`, whose memory is kept from one
// run to the next, so that the bench's own fresh pages (each a fault, which
// costs tens of microseconds in a virtual machine) are not timed as the
// helper's; each byte is read once and searched once.
class LineReader {
  public:
    LineReader(int fd, std::string& buffer) : fd_(fd), buf_(buffer) { buf_.clear(); }
    // The next line without its line feed; empty at the end of input.
    std::string_view next() {
        for (;;) {
            size_t nl = buf_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string_view line = std::string_view(buf_).substr(start_, nl - start_);
                start_ = scanned_ = nl + 1;
                return line;
            }
            scanned_ = buf_.size();
            const size_t have = buf_.size();
            ssize_t n = 0;
            buf_.resize_and_overwrite(have + kChunk, [&](char* p, size_t) {
                n = ::read(fd_, p + have, kChunk);
                return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
            });
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return {};
            }
        }
    }

  private:
    static constexpr size_t kChunk = 1 << 20;
    int fd_;
    std::string& buf_;
    size_t start_ = 0, scanned_ = 0;
};

// The helper's output of the largest document, read into memory that is
// already the bench's (see LineReader).
std::string gOutput;

// Makes `buffer` hold at least `size` bytes of memory that has been written.
void prepare(std::string& buffer, size_t size) {
    if (buffer.capacity() < size) {
        buffer.assign(size, '\0');
    }
}

Bytes signDigest(EVP_PKEY* key, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    Bytes sig;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
        sig.resize(len);
        EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// One signing through the helper; the signed PDF is left in `signedPdf`.
Sample helperRun(const std::string& helper, const std::string& request, EVP_PKEY* key,
                 std::string& signedPdf) {
    auto start = Clock::now();
    Child c = spawn(timed({helper}), true);
    if (!writeAll(c.in, request)) {
        die("the helper did not take the request");
    }
    LineReader lines(c.out, gOutput);
    std::string first(lines.next());
    auto digestMsg = parseJson(first);
    auto digest = base64Decode(digestMsg ? digestMsg->value("digest", "") : "");
    if (!digest || digest->size() != 32) {
        die("no digest request: " + first.substr(0, 300));
    }
    Json reply = Json::object();
    reply["signature"] = base64Encode(signDigest(key, *digest));
    if (!writeAll(c.in, writeJson(reply))) {
        die("the helper did not take the signature");
    }
    std::string_view result = lines.next();
    ::close(c.in);
    int status = 0;
    Sample s;
    reap(c.pid, &status, s);
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(c.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("the helper failed: " + std::string(result.substr(0, 300)));
    }
    // {"pdf":"<Base64>","type":"result"}, decoded outside the timing.
    const std::string head = "{\"pdf\":\"", tail = "\",\"type\":\"result\"}";
    if (!result.starts_with(head) || !result.ends_with(tail)) {
        die("no signed PDF: " + std::string(result.substr(0, 300)));
    }
    auto pdf = base64Decode(result.substr(head.size(), result.size() - head.size() - tail.size()));
    if (!pdf) {
        die("the signed PDF is not Base64");
    }
    signedPdf.assign(pdf->begin(), pdf->end());
    return s;
}

Sample podofoRun(const std::string& in, const std::string& out, const std::string& certPem,
                 const std::string& keyPem) {
    auto start = Clock::now();
    Child c = spawn(timed({"/usr/bin/podofosign", "-in", in, "-out", out, "-cert", certPem, "-pkey",
                           keyPem, "-digest", "SHA256"}),
                    false);
    int status = 0;
    Sample s;
    reap(c.pid, &status, s);
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("podofosign failed");
    }
    return s;
}

std::string runTool(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
        cmd += "'" + a + "' ";
    }
    cmd += "2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        die("cannot run " + argv[0]);
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    return status == 0 ? out : "FAILED(" + std::to_string(status) + "): " + out;
}

// pdfsig: one valid signature covering the whole file; qpdf --check passes;
// with `helper`, its --verify finds one valid signature covering the whole file.
void checkSigned(const std::string& helper, const std::string& file, size_t size,
                 const std::string& who) {
    std::string sig = runTool({"pdfsig", file});
    if (sig.find("Signature is Valid.") == std::string::npos ||
        sig.find("Total document signed") == std::string::npos) {
        die(who + "'s output does not verify with pdfsig:\n" + sig);
    }
    std::string check = runTool({"qpdf", "--check", file});
    if (check.starts_with("FAILED")) {
        die(who + "'s output fails qpdf --check:\n" + check);
    }
    if (helper.empty()) {
        return;
    }
    std::string verified = runTool({helper, "--verify", file});
    if (size > kVerifyLimit) {
        if (verified.find("Chọn PDF không quá 20 MB") == std::string::npos) {
            die(who + "'s output over 20 MiB is not refused by --verify: " + verified);
        }
        return;
    }
    auto inspection = parseJson(verified);
    const Json* sigs = inspection && inspection->is_object() && inspection->contains("signatures")
                           ? &(*inspection)["signatures"]
                           : nullptr;
    if (!sigs || !sigs->is_array() || sigs->size() != 1 || !(*sigs)[0].value("valid", false) ||
        !(*sigs)[0].value("fullDocument", false) || !inspection->value("covered", false)) {
        die(who + "'s output does not verify with --verify: " +
            (inspection ? inspection->dump() : std::string("not JSON")));
    }
}

std::string shapedPdf(const std::string& shape, size_t size) {
    if (shape == "scan") {
        return test::makeShapedPdf(test::PdfShape::Scan, size);
    }
    if (shape == "text") {
        return test::makeShapedPdf(test::PdfShape::Text, size);
    }
    if (shape == "page") {
        return test::makeSamplePdf({.exactSize = size});
    }
    die("unknown shape " + shape + " (scan, text or page)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: %s KEY.pem CERT.pem CERT.der HELPER WORKDIR ROUNDS SHAPE:MIB...\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string keyPem = argv[1], certPem = argv[2], certDer = argv[3], helper = argv[4],
                work = argv[5];
    int rounds = std::max(1, std::atoi(argv[6]));
    gRssFile = work + "/rss";

    FILE* f = std::fopen(keyPem.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) {
        std::fclose(f);
    }
    auto cert = readFileLimited(certDer, 1 << 20);
    if (!key || !cert) {
        die("cannot read the key or certificate");
    }

    std::printf(
        "| PDF | path | time min | median | max | median ratio | CPU median | CPU ratio | "
        "peak memory (max) |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    for (int i = 7; i < argc; ++i) {
        const std::string spec = argv[i];
        const size_t colon = spec.find(':');
        if (colon == std::string::npos) {
            die("not SHAPE:MIB: " + spec);
        }
        const std::string shape = spec.substr(0, colon), mib = spec.substr(colon + 1);
        const size_t size = static_cast<size_t>(std::atof(mib.c_str()) * 1024 * 1024);
        std::string pdf = shapedPdf(shape, size);
        if (pdf.size() != size) {
            die(strformat("the %s document is %zu bytes, not %zu", shape.c_str(), pdf.size(),
                          size));
        }
        std::string in = work + "/in.pdf", ours = work + "/ours.pdf", theirs = work + "/theirs.pdf";
        if (!writeFileAtomic(in, pdf)) {
            die("cannot write " + in);
        }
        Json req = Json::object();
        req["appearance"] = Json::object();
        req["certificate"] = base64Encode(*cert);
        req["page"] = 1;
        req["pdf"] = base64Encode(pdf);
        std::string request = writeJson(req);
        // The request, its digest request and the result, with room to spare.
        prepare(gOutput, request.size() + (4 << 20));

        std::vector<double> ht, hc, hm, pt, pc, pm;
        for (int r = 0; r < rounds; ++r) {
            // Alternate which program goes first.
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (r % 2 == 0)) {
                    std::string signedPdf;
                    Sample h = helperRun(helper, request, key, signedPdf);
                    if (signedPdf.size() <= pdf.size() || signedPdf.compare(0, pdf.size(), pdf)) {
                        die("the helper's output does not begin with the input");
                    }
                    if (!writeFileAtomic(ours, signedPdf)) {
                        die("cannot write " + ours);
                    }
                    checkSigned(helper, ours, signedPdf.size(), "quilla-pdf-helper");
                    ht.push_back(h.seconds);
                    hc.push_back(h.cpuSeconds);
                    hm.push_back(h.peakMiB);
                } else {
                    Sample p = podofoRun(in, theirs, certPem, keyPem);
                    checkSigned("", theirs, 0, "podofosign");
                    pt.push_back(p.seconds);
                    pc.push_back(p.cpuSeconds);
                    pm.push_back(p.peakMiB);
                }
            }
        }
        Stats h = stats(ht), p = stats(pt), hcpu = stats(hc), pcpu = stats(pc);
        double hPeak = *std::max_element(hm.begin(), hm.end());
        double pPeak = *std::max_element(pm.begin(), pm.end());
        std::printf(
            "| %s %s MiB | quilla-pdf-helper | %.0f ms | %.0f ms | %.0f ms | %.2f | %.0f ms | %.2f "
            "| %.1f MiB |\n",
            shape.c_str(), mib.c_str(), h.min * 1000, h.median * 1000, h.max * 1000,
            h.median / p.median, hcpu.median * 1000, hcpu.median / pcpu.median, hPeak);
        std::printf(
            "| %s %s MiB | podofosign | %.0f ms | %.0f ms | %.0f ms | 1 | %.0f ms | 1 | %.1f MiB "
            "|\n",
            shape.c_str(), mib.c_str(), p.min * 1000, p.median * 1000, p.max * 1000,
            pcpu.median * 1000, pPeak);
        std::fflush(stdout);
    }
    std::printf(
        "(%d rounds each, alternating; ratio = helper median / podofosign median; CPU = user + "
        "system time)\n",
        rounds);
    EVP_PKEY_free(key);
    return 0;
}
