// Signs a 20 MiB PDF end to end through quilla-pdf-helper (request over the
// pipe, one digest signed here with OpenSSL, result read back) and, in the same
// run, the same file with podofosign and a key file. Wall time and peak
// resident memory of each program come from /usr/bin/time.
//
// Usage: pdf_helper_bench KEY.pem CERT.pem CERT.der HELPER [ROUNDS]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/pdf_samples.hpp"

using namespace quilla;

namespace {

struct Sample {
    double seconds = 0;
    double peakMiB = 0;
};

std::string readLine(int fd, std::string& pending) {
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char buf[1 << 16];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return "";
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// "/usr/bin/time -f %M" writes the peak resident set in KiB as its last line.
double peakFromTime(const std::string& err) {
    auto pos = err.find_last_of('\n', err.size() >= 2 ? err.size() - 2 : 0);
    return std::stod(err.substr(pos == std::string::npos ? 0 : pos + 1)) / 1024.0;
}

Sample helperRun(const std::string& helper, const std::string& request, EVP_PKEY* key,
                 size_t inputSize) {
    ChildOptions o;
    o.program = "/usr/bin/time";
    o.args = {"-f", "%M", helper};
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    o.err = Stream::Pipe;
    auto start = std::chrono::steady_clock::now();
    auto child = ChildProcess::start(o);
    if (!child || !writeAll(child->stdinPipe().get(), request)) {
        std::fprintf(stderr, "helper did not start\n");
        std::exit(1);
    }
    std::string pending;
    Json digestMsg = parseJson(readLine(child->stdoutPipe().get(), pending)).value_or(Json());
    auto digest = base64Decode(digestMsg.value("digest", ""));
    if (!digest || digest->size() != 32) {
        std::fprintf(stderr, "no digest request: %s\n", digestMsg.dump().c_str());
        std::exit(1);
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    size_t len = 0;
    EVP_PKEY_sign(ctx.get(), nullptr, &len, digest->data(), digest->size());
    Bytes sig(len);
    EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest->data(), digest->size());
    Json reply = Json::object();
    reply["signature"] = base64Encode(sig);
    (void)writeAll(child->stdinPipe().get(), writeJson(reply));
    std::string result = readLine(child->stdoutPipe().get(), pending);
    child->stdinPipe().reset();
    auto err = readAllLimited(child->stderrPipe().get(), 1 << 20);
    child->wait();
    Sample s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.peakMiB = peakFromTime(err.value_or("0"));
    // {"pdf":"<Base64>","type":"result"}: the signed file is larger than the input.
    if (result.rfind("{\"pdf\":\"", 0) != 0 || result.size() < inputSize * 4 / 3) {
        std::fprintf(stderr, "no signed PDF: %.200s\n", result.c_str());
        std::exit(1);
    }
    return s;
}

Sample podofoRun(const std::string& in, const std::string& out, const std::string& certPem,
                 const std::string& keyPem) {
    ChildOptions o;
    o.program = "/usr/bin/time";
    o.args = {"-f",    "%M",    "/usr/bin/podofosign",
              "-in",   in,      "-out",
              out,     "-cert", certPem,
              "-pkey", keyPem,  "-digest",
              "SHA256"};
    o.err = Stream::Pipe;
    auto start = std::chrono::steady_clock::now();
    auto r = runProgram(o, "", std::chrono::seconds(120));
    Sample s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "podofosign failed: %s\n", r ? r->err.c_str() : "");
        std::exit(1);
    }
    s.peakMiB = peakFromTime(r->err);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s KEY.pem CERT.pem CERT.der HELPER WORKDIR [ROUNDS]\n",
                     argv[0]);
        return 2;
    }
    ignoreSigpipe();
    std::string keyPem = argv[1], certPem = argv[2], certDer = argv[3], helper = argv[4],
                work = argv[5];
    int rounds = argc > 6 ? std::atoi(argv[6]) : 10;

    FILE* f = std::fopen(keyPem.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) {
        std::fclose(f);
    }
    auto cert = readFileLimited(certDer, 1 << 20);
    if (!key || !cert) {
        std::fprintf(stderr, "cannot read the key or certificate\n");
        return 1;
    }
    const size_t size = 20 * 1024 * 1024;
    std::string pdf = test::makeSamplePdf({.exactSize = size});
    std::string in = work + "/in.pdf";
    (void)writeFileAtomic(in, pdf);
    Json req = Json::object();
    req["appearance"] = Json::object();
    req["certificate"] = base64Encode(*cert);
    req["page"] = 1;
    req["pdf"] = base64Encode(pdf);
    std::string request = writeJson(req);

    std::vector<double> ht, hm, pt, pm;
    for (int i = 0; i < rounds; ++i) {
        Sample h = helperRun(helper, request, key, size);
        Sample p = podofoRun(in, work + "/podofo.pdf", certPem, keyPem);
        ht.push_back(h.seconds);
        hm.push_back(h.peakMiB);
        pt.push_back(p.seconds);
        pm.push_back(p.peakMiB);
    }
    EVP_PKEY_free(key);
    std::printf("PDF %zu bytes (%.1f MiB), %d rounds, medians:\n", size, size / 1048576.0, rounds);
    std::printf("| path | time | peak memory | memory / PDF size |\n|---|---|---|---|\n");
    std::printf(
        "| quilla-pdf-helper (pipes, one digest signed by the bench) | %.0f ms | %.1f MiB | %.2f "
        "|\n",
        median(ht) * 1000, median(hm), median(hm) / 20.0);
    std::printf("| podofosign (key file) | %.0f ms | %.1f MiB | %.2f |\n", median(pt) * 1000,
                median(pm), median(pm) / 20.0);
    std::printf("time ratio helper/podofosign: %.2f, memory ratio: %.2f\n", median(ht) / median(pt),
                median(hm) / median(pm));
    return 0;
}
