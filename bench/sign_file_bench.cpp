// Signs a 20 MiB PDF on a SoftHSM token through the agent's /api/sign-file
// (HTTP, JSON with the file in Base64, identity choice, the PDF helper, the
// token worker, the reply in Base64) and, alternately in the same run, through
// the PDF helper alone (the agent's own helper client in this process, the
// digest signed on the same token through the same token router). The
// difference is the route's own cost. Every signed PDF is checked with pdfsig
// after its timing.
//
// This program is its own token worker. bench/run-sign-file sets up the token
// and runs it in a network namespace of its own (the agent's port is fixed).
//
// Usage: sign_file_bench AGENT HELPER MODULE PIN WORKDIR ROUNDS
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "platform/child_process.hpp"
#include "service/pdf_helper_client.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/openssl_handles.hpp"
#include "support/pdf_samples.hpp"
#include "token/reader.hpp"
#include "token/signers.hpp"
#include "token/token_worker.hpp"

using namespace quilla;
using Clock = std::chrono::steady_clock;

namespace {

using quilla::bench::ms;
using quilla::bench::Stats;
using quilla::bench::stats;

constexpr const char* kAPI = "http://127.0.0.1:28765";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sign_file_bench: %s\n", what.c_str());
    std::exit(1);
}

// pdfsig must find one valid signature that covers the whole file.
void checkWithPdfsig(const std::string& work, const std::string& pdf, const char* path) {
    std::string file = work + "/checked.pdf";
    if (!writeFileAtomic(file, pdf)) {
        die("cannot write " + file);
    }
    ChildOptions o;
    o.program = "/usr/bin/pdfsig";
    o.args = {file};
    auto r = runProgram(o, "", std::chrono::seconds(120));
    if (!r || r->out.find("Signature is Valid.") == std::string::npos ||
        r->out.find("Total document signed") == std::string::npos) {
        die(std::string(path) + ": pdfsig does not accept the output:\n" + (r ? r->out : ""));
    }
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        runTokenWorker();
    }
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s AGENT HELPER MODULE PIN WORKDIR ROUNDS\n", argv[0]);
        return 2;
    }
    std::string agentPath = argv[1], helper = argv[2], module = argv[3], pin = argv[4],
                work = argv[5];
    int rounds = std::atoi(argv[6]);

    const size_t size = 20 * 1024 * 1024;
    std::string pdf = test::makeSamplePdf({.exactSize = size});
    Bytes pdfBytes = stringToBytes(pdf);
    std::string body =
        writeJson(Json{{"fileName", "bench.pdf"}, {"fileData", base64Encode(pdf)}, {"pin", pin}});

    // The agent, on the same token.
    ChildOptions o;
    o.program = agentPath;
    o.err = Stream::Null;
    o.out = Stream::Null;
    o.workingDir = work;
    auto agent = ChildProcess::start(o);
    if (!agent) {
        die(agent.error().text());
    }
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        auto r = http::fetch({.url = std::string(kAPI) + "/api/file-certificates",
                              .timeout = std::chrono::seconds(2)});
        ready = r && r->body.find("selection:") != std::string::npos;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!ready) {
        die("the agent lists no certificate");
    }

    // The helper alone: the same token through the same token router.
    auto reader = newTokenReaderFromPaths({module});
    if (!reader) {
        die(reader.error().text());
    }
    auto tokens = (*reader)->ScanTokens();
    if (!tokens || tokens->empty()) {
        die("no token");
    }
    uint64_t slot = tokens->front().SlotID;
    auto certs = (*reader)->ListCertificates(slot);
    if (!certs || certs->empty()) {
        die("no certificate");
    }
    const unsigned char* p = certs->front().Raw.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certs->front().Raw.size())));

    std::vector<double> route, alone;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto reply = http::fetch({.method = "POST",
                                  .url = std::string(kAPI) + "/api/sign-file",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = body,
                                  .timeout = std::chrono::seconds(120),
                                  .bodyLimit = 64u << 20});
        route.push_back(ms(Clock::now() - t0));
        if (!reply) {
            die(reply.error().text());
        }
        auto json = parseJson(reply->body);
        auto signedPdf = json ? base64Decode(json->value("signedData", "")) : Result<Bytes>();
        if (!json || !signedPdf || !(*json)["success"].get<bool>()) {
            die("route: " + reply->body.substr(0, 300));
        }
        checkWithPdfsig(work, bytesToString(*signedPdf), "route");

        TokenSigner signer(*reader, slot, pin, certs->front().ID, cert.get());
        auto t1 = Clock::now();
        auto direct = signPDFWithHelper({.program = helper}, pdfBytes, cert.get(), signer, {});
        alone.push_back(ms(Clock::now() - t1));
        if (!direct) {
            die("helper: " + direct.error().text());
        }
        checkWithPdfsig(work, bytesToString(*direct), "helper alone");
    }
    agent->kill();
    agent->wait();

    Stats r = stats(route), a = stats(alone);
    std::printf("PDF %zu bytes (20 MiB), %d rounds, each output checked with pdfsig\n", size,
                rounds);
    std::printf("| path | min | median | max |\n|---|---|---|---|\n");
    std::printf("| /api/sign-file end to end | %.0f ms | %.0f ms | %.0f ms |\n", r.min, r.median,
                r.max);
    std::printf("| PDF helper alone (same client, same token) | %.0f ms | %.0f ms | %.0f ms |\n",
                a.min, a.median, a.max);
    std::printf(
        "ratio of medians route/helper: %.2f; route's own cost (median difference): %.0f "
        "ms\n",
        r.median / a.median, r.median - a.median);
    return 0;
}
