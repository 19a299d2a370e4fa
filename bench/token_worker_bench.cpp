// One "sign" through the agent's real token worker (`oru-desktop
// --token-worker`, beside this program in bin/) against `pkcs11-tool --sign`
// with the same module, key and DigestInfo, run alternately.
//
// Each round times, for the agent, what callTokenWorker does for a signature:
// start the worker, send the request, collect and judge its reply (the worker
// loads the module, re-checks token and certificate, logs in, signs the
// SHA-256 DigestInfo and logs out), reap it, and append the timing line; for
// pkcs11-tool, its whole run. Outside the timed part, every worker signature
// is verified with OpenSSL against the certificate's key and compared byte for
// byte with pkcs11-tool's (RSA PKCS#1 v1.5 signatures are deterministic).
// The three take turns at going first from round to round.
// A bare C client of the worker's own PKCS#11 calls (token_floor_client,
// beside this program) runs in the same rounds: the part of a signature that
// any client of these calls pays. Its signature is compared as well.
// It also times the worker's start alone: started on an empty request, against
// `openssl version`, alternately.
//
// Usage (bench/run-token-worker sets up the SoftHSM token):
//   token_worker_bench MODULE PIN ID_HEX ROUNDS
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.hpp"
#include "platform/child_process.hpp"
#include "platform/own_executable.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "token/pkcs11_module.hpp"
#include "token/token_worker.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

using quilla::bench::ms;

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double med = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), med, v.back()};
}

// CPU time (user and system) of every reaped child so far.
double childrenCpuMs() {
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
           (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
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

// OpenSSL's own check of an RSA PKCS#1 v1.5 signature over `digestInfo`.
bool opensslVerifies(const Bytes& certDer, const Bytes& digestInfo, const Bytes& signature) {
    const unsigned char* p = certDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (cert == nullptr) {
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, signature.data(), signature.size(), digestInfo.data(),
                              digestInfo.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODULE PIN ID_HEX ROUNDS\n", argv[0]);
        return 2;
    }
    std::string module = argv[1], pin = argv[2], idHex = argv[3];
    int rounds = std::atoi(argv[4]);
    auto id = hexDecode(idHex);
    auto binDir = executableDir();
    if (!id || rounds < 1 || !binDir) {
        std::fprintf(stderr, "bad id or rounds, or no folder of this program\n");
        return 2;
    }
    const std::string worker = *binDir + "/oru-desktop";
    if (::access(worker.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no agent at %s (build the oru-desktop target)\n", worker.c_str());
        return 2;
    }
    // What callTokenWorker does, with the agent's executable in place of this one.
    auto callWorker = [&worker](const tokenWorkerRequest& request) {
        auto start = Clock::now();
        WorkerResult r = executeTokenWorker(
            start + WorkerDeadlines{}.*workerOperation(request.Operation).deadline, worker,
            {"--token-worker"}, request);
        driverTrace("operation=" + request.Operation + " driver=" + request.Path + " stages=" +
                    formatTimings(r.reply.Timings) + " success=" + (r.ok() ? "true" : "false"));
        return r;
    };

    tokenWorkerRequest scan;
    scan.Operation = "scan";
    scan.Path = module;
    auto scanned = callWorker(scan);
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
    std::string certFile = *tmp + "/bench-cert.der", floorOutput = *tmp + "/bench-floor-sig.bin";
    for (const auto& [path, bytes] : {std::pair{input, *digestInfo}, {certFile, (*certs)[0].Raw}}) {
        if (auto s = writeFileAtomic(path, bytesToString(bytes)); !s) {
            std::fprintf(stderr, "%s\n", s.error().what());
            return 1;
        }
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

    ChildOptions floor;
    floor.program = *binDir + "/token_floor_client";
    floor.args = {module, std::to_string(token.SlotID), pin, idHex, certFile, input, floorOutput};
    floor.err = Stream::Pipe;

    // The worker's own start: started on an empty request it loads, reads
    // end of file and exits with status 2, against `openssl version`, a
    // program that loads the same OpenSSL libraries and nothing else.
    ChildOptions empty;
    empty.program = worker;
    empty.args = {"--token-worker"};
    empty.replyPipeFd3 = true;
    ChildOptions peer;
    peer.program = findTool("openssl");
    peer.args = {"version"};
    std::vector<double> startMs, peerMs;
    for (int i = 0; i < 5 * rounds; ++i) {
        auto s0 = Clock::now();
        auto a = runProgram(empty, "", std::chrono::seconds(30));
        auto s1 = Clock::now();
        auto b = runProgram(peer, "", std::chrono::seconds(30));
        auto s2 = Clock::now();
        if (!a || a->status.code != 2 || !b || !b->status.success() ||
            !b->out.starts_with("OpenSSL ")) {
            std::fprintf(stderr, "start rounds: unexpected exit\n");
            return 1;
        }
        startMs.push_back(ms(s1 - s0));
        peerMs.push_back(ms(s2 - s1));
    }

    std::vector<double> workerMs, toolMs, floorMs, overheadMs, workerCpu, toolCpu;
    for (int i = 0; i < rounds; ++i) {
        // The three take turns at going first, so that none always follows the
        // same one (or the checks of the round before).
        WorkerResult r;
        std::optional<Result<RunResult>> run, bare;
        double toolCpuMs = 0;
        for (int k = 0; k < 3; ++k) {
            int which = (i + k) % 3;
            double c0 = childrenCpuMs();
            auto t0 = Clock::now();
            if (which == 0) {
                r = callWorker(sign);
            } else if (which == 1) {
                run = runProgram(tool, "", std::chrono::seconds(30));
            } else {
                bare = runProgram(floor, "", std::chrono::seconds(30));
            }
            double took = ms(Clock::now() - t0), cpu = childrenCpuMs() - c0;
            if (which == 0) {
                workerMs.push_back(took);
                workerCpu.push_back(cpu);
            } else if (which == 1) {
                toolMs.push_back(took);
                toolCpuMs = cpu;
            } else {
                floorMs.push_back(took);
            }
        }
        toolCpu.push_back(toolCpuMs);
        if (!r.ok()) {
            std::fprintf(stderr, "worker sign failed: %s\n", r.error->what());
            return 1;
        }
        if (!*run || !(*run)->status.success()) {
            std::fprintf(stderr, "pkcs11-tool failed\n");
            return 1;
        }
        if (!*bare || !(*bare)->status.success()) {
            std::fprintf(stderr, "token_floor_client failed: %s\n",
                         *bare ? (*bare)->err.c_str() : "");
            return 1;
        }
        if (!opensslVerifies(sign.Cert.Raw, *digestInfo, r.reply.Signature)) {
            std::fprintf(stderr, "OpenSSL refuses the worker's signature\n");
            return 1;
        }
        for (const std::string& other : {output, floorOutput}) {
            if (readFileLimited(other, 1 << 20).value_or("") != bytesToString(r.reply.Signature)) {
                std::fprintf(stderr, "signatures differ (%s)\n", other.c_str());
                return 1;
            }
        }
        double stages = 0;
        for (const auto& [name, v] : r.reply.Timings) {
            stages += static_cast<double>(v);
        }
        overheadMs.push_back(workerMs.back() - stages);
    }
    Spread w = spread(workerMs), t = spread(toolMs), f = spread(floorMs), o = spread(overheadMs);
    Spread wc = spread(workerCpu), tc = spread(toolCpu);
    std::printf("rounds            %d (alternating), worker %s\n", rounds, worker.c_str());
    std::printf("                  min      median   max (ms)\n");
    std::printf("worker sign       %-8.2f %-8.2f %.2f\n", w.min, w.median, w.max);
    std::printf("pkcs11-tool sign  %-8.2f %-8.2f %.2f\n", t.min, t.median, t.max);
    std::printf("bare client sign  %-8.2f %-8.2f %.2f (the same PKCS#11 calls, libc only)\n", f.min,
                f.median, f.max);
    std::printf("agent overhead    %-8.2f %-8.2f %.2f (call time minus the worker's own stages)\n",
                o.min, o.median, o.max);
    std::printf("CPU of the worker %-8.2f %-8.2f %.2f (user and system time of the child)\n",
                wc.min, wc.median, wc.max);
    std::printf("CPU of pkcs11-tool %-7.2f %-8.2f %.2f\n", tc.min, tc.median, tc.max);
    std::printf("ratio of medians  %.2f (worker / pkcs11-tool; goal at most 0.80)\n",
                w.median / t.median);
    std::printf("ratio of medians  %.2f (bare client / pkcs11-tool: the floor of these calls)\n",
                f.median / t.median);
    Spread st = spread(startMs), pe = spread(peerMs);
    std::printf("start, %d rounds  min      median   max (ms; start to reaped exit)\n", 5 * rounds);
    std::printf("worker start      %-8.2f %-8.2f %.2f (empty request)\n", st.min, st.median,
                st.max);
    std::printf("openssl version   %-8.2f %-8.2f %.2f\n", pe.min, pe.median, pe.max);
    std::printf("ratio of medians  %.2f (worker start / openssl version)\n", st.median / pe.median);
    return 0;
}
