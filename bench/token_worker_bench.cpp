// One "sign" through callTokenWorker against `pkcs11-tool --sign` with the same
// module, key and digest, run alternately. This program is its own token
// worker (callTokenWorker starts the running executable with "--token-worker").
//
// Usage (bench/run-token-worker sets up the SoftHSM token):
//   token_worker_bench MODULE PIN ID_HEX ROUNDS
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "token/pkcs11_module.hpp"
#include "token/token_worker.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string findTool(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        runTokenWorker();
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODULE PIN ID_HEX ROUNDS\n", argv[0]);
        return 2;
    }
    std::string module = argv[1], pin = argv[2], idHex = argv[3];
    int rounds = std::atoi(argv[4]);
    auto id = hexDecode(idHex);
    if (!id || rounds < 1) {
        std::fprintf(stderr, "bad id or rounds\n");
        return 2;
    }

    tokenWorkerRequest scan;
    scan.Operation = "scan";
    scan.Path = module;
    auto scanned = callTokenWorker(scan);
    if (!scanned.ok() || !scanned.reply.Tokens || scanned.reply.Tokens->empty()) {
        std::fprintf(stderr, "scan failed: %s\n",
                     scanned.error ? scanned.error->what() : "no token");
        return 1;
    }
    const TokenInfo token = (*scanned.reply.Tokens)[0];
    const auto& certs = scanned.reply.Certificates[token.SlotID];
    if (!certs || certs->empty()) {
        std::fprintf(stderr, "no certificate\n");
        return 1;
    }

    Bytes digest(SHA256_DIGEST_LENGTH);
    const char text[] = "benchmark invoice";
    SHA256(reinterpret_cast<const unsigned char*>(text), sizeof text - 1, digest.data());
    auto digestInfo = makeDigestInfo(digest);
    auto tmp = privateDir();
    if (!tmp) {
        std::fprintf(stderr, "%s\n", tmp.error().what());
        return 1;
    }
    std::string input = *tmp + "/bench-digestinfo.bin", output = *tmp + "/bench-sig.bin";
    if (auto s = writeFileAtomic(input, bytesToString(*digestInfo)); !s) {
        std::fprintf(stderr, "%s\n", s.error().what());
        return 1;
    }

    tokenWorkerRequest sign;
    sign.Operation = "sign";
    sign.Path = module;
    sign.Slot = token.SlotID;
    sign.Serial = token.SerialNumber;
    sign.Cert = (*certs)[0];
    sign.PIN = pin;
    sign.Digest = digest;

    ChildOptions tool;
    tool.program = findTool("pkcs11-tool");
    tool.args = {"--module",
                 module,
                 "--slot",
                 std::to_string(token.SlotID),
                 "--login",
                 "--pin",
                 pin,
                 "--sign",
                 "--mechanism",
                 "RSA-PKCS",
                 "--id",
                 idHex,
                 "--input-file",
                 input,
                 "--output-file",
                 output};
    tool.err = Stream::Null;

    std::vector<double> workerMs, toolMs, overheadMs;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto r = callTokenWorker(sign);
        auto t1 = Clock::now();
        if (!r.ok()) {
            std::fprintf(stderr, "worker sign failed: %s\n", r.error->what());
            return 1;
        }
        auto run = runProgram(tool, "", std::chrono::seconds(30));
        auto t2 = Clock::now();
        if (!run || !run->status.success()) {
            std::fprintf(stderr, "pkcs11-tool failed\n");
            return 1;
        }
        if (readFileLimited(output, 1 << 20).value_or("") != bytesToString(r.reply.Signature)) {
            std::fprintf(stderr, "signatures differ\n");
            return 1;
        }
        double stages = 0;
        for (const auto& [name, v] : r.reply.Timings) {
            stages += static_cast<double>(v);
        }
        workerMs.push_back(ms(t1 - t0));
        toolMs.push_back(ms(t2 - t1));
        overheadMs.push_back(ms(t1 - t0) - stages);
    }
    double w = median(workerMs), t = median(toolMs);
    std::printf("rounds            %d (alternating)\n", rounds);
    std::printf("worker sign       median %.1f ms\n", w);
    std::printf("pkcs11-tool sign  median %.1f ms\n", t);
    std::printf("ratio             %.2f (target at most 1.30)\n", w / t);
    std::printf("agent overhead    median %.1f ms (call time minus the worker's own stages)\n",
                median(overheadMs));
    return 0;
}
