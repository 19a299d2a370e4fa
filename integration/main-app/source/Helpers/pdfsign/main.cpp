// quilla-pdf-helper: signs one PDF per run for the agent over its standard
// streams, or with "--verify FILE" reports the signatures of a PDF file.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "certificate.hpp"
#include "inspect.hpp"
#include "json_stream.hpp"
#include "pdf_reader.hpp"
#include "pipe_signer.hpp"
#include "request.hpp"
#include "sign.hpp"
#include "support/byte_buffer.hpp"
#include "support/fd.hpp"
#include "support/pipes.hpp"

using namespace quilla;
using namespace quilla::pdfsign;

namespace {

int failRun(const Error& e) {
    Json msg = Json::object();
    msg["error"] = e.text();
    msg["type"] = "error";
    (void)writeMessage(STDOUT_FILENO, msg);
    return 1;
}

// Reads at most `limit` bytes of a file; more is left unread.
Result<ByteBuffer> readPrefix(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(errnoError("open " + path, errno));
    }
    ByteBuffer out;
    constexpr size_t kChunk = 1 << 20;
    while (out.size() < limit) {
        size_t want = std::min(kChunk, limit - out.size());
        size_t had = out.size();
        ssize_t n = ::read(fd.get(), out.extend(want), want);
        out.truncate(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errnoError("read " + path, errno));
        }
        if (n == 0) {
            break;
        }
    }
    return out;
}

int runVerify(const std::string& path) {
    auto data = readPrefix(path, kMaxPdfSize + 1);
    if (!data) {
        return failRun(data.error());
    }
    auto inspection = inspectPDF(*data);
    if (!inspection) {
        return failRun(inspection.error());
    }
    if (auto s = writeMessage(STDOUT_FILENO, toJson(*inspection)); !s) {
        return 1;
    }
    return 0;
}

int runSign() {
    // OpenSSL's first use costs more than a small PDF's whole signing: it
    // happens while the request arrives.
    std::jthread warmUp(warmUpCrypto);
    JsonStreamReader decoder(STDIN_FILENO, kStdinLimit);
    // A document over the size limit is refused as soon as that is known,
    // not cut at the limit of standard input (which it may pass).
    decoder.limitDecodedMember("pdf", kMaxPdfSize, kPdfSizeText);
    auto message = decoder.nextDecoded();
    warmUp.join();
    if (!message) {
        return failRun(message.error());
    }
    auto request = requestFromJson(std::move(*message));
    if (!request) {
        return failRun(request.error());
    }
    auto cert = parseCertificate(request->certificate);
    if (!cert) {
        return failRun(cert.error());
    }
    PipeSigner signer(std::move(*cert), decoder, STDOUT_FILENO);
    auto signedPdf = signPDF(std::move(*request), signer);
    if (!signedPdf) {
        return failRun(signedPdf.error());
    }
    if (auto s = writeResultMessage(STDOUT_FILENO, signedPdf->pieces()); !s) {
        return 1;
    }
    return 0;
}

}  // namespace

// Larger pipe buffers on the standard streams (when they are pipes) let the
// document cross in fewer, larger steps; where the system refuses, the
// streams work as they are.
void widenPipes() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
}

int main(int argc, char** argv) {
    // One run per process: OpenSSL's clean-up at exit would only free memory
    // the process is about to give back whole.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ignoreSigpipe();
    if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) {
        return runVerify(argv[2]);
    }
    widenPipes();
    return runSign();
}
