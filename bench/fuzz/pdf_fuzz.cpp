// libFuzzer target for the PDF helper. The first byte of an input chooses
// what the rest is:
//   0 (mod 4): a signing run's standard input (the request, then the answer
//      to the digest request), read, decoded and signed through the pipe
//      signer as the helper's main does;
//   1: a PDF inspected as by "--verify", and its objects looked at as the
//      output check does: every object the look passes over (it is plainly
//      no dictionary with a /ByteRange) must read so with the PDF reader;
//   2: a PDF signed invisibly on page (first byte >> 2) & 3 (0 is page 1) with
//      a key of this process, the output checks included;
//   3: a visible signature: two bytes (big-endian) of image length, the image
//      (PNG or JPEG), then the PDF.
// A PDF the helper signs must inspect as covered by a valid signature.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "Helpers/pdfsign/inspect.hpp"
#include "Helpers/pdfsign/json_stream.hpp"
#include "Helpers/pdfsign/pdf_reader.hpp"
#include "Helpers/pdfsign/pipe_signer.hpp"
#include "Helpers/pdfsign/request.hpp"
#include "Helpers/pdfsign/sign.hpp"
#include "fuzz_identity.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

using namespace quilla;
using namespace quilla::pdfsign;

namespace {

class KeySigner : public DigestSigner {
  public:
    EVP_PKEY* Public() override { return X509_get0_pubkey(fuzz::identity().cert); }
    X509* Certificate() override { return fuzz::identity().cert; }
    Result<Bytes> Sign(std::span<const uint8_t> digest, const SignOptions&) override {
        return fuzz::signDigest(digest.data(), digest.size());
    }
};

void signingRun(std::span<const uint8_t> input) {
    UniqueFd in(::memfd_create("stdin", MFD_CLOEXEC));
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!in || !devnull ||
        !writeAll(in.get(),
                  std::string_view(reinterpret_cast<const char*>(input.data()), input.size()))) {
        std::abort();
    }
    ::lseek(in.get(), 0, SEEK_SET);
    JsonStreamReader reader(in.get(), kStdinLimit);
    auto message = reader.nextDecoded();
    if (!message) {
        return;
    }
    auto request = requestFromJson(std::move(*message));
    if (!request) {
        return;
    }
    auto cert = parseCertificate(request->certificate);
    if (!cert) {
        return;
    }
    PipeSigner signer(std::move(*cert), reader, devnull.get());
    if (auto out = signPDF(std::move(*request), signer)) {
        (void)writeResultMessage(devnull.get(), out->pieces());
    }
}

void checkObjectLook(std::span<const uint8_t> pdf) {
    auto doc = PdfDocument::open(pdf);
    if (!doc) {
        return;
    }
    try {
        const auto candidates = (*doc)->objectsWithEntry("ByteRange");
        for (const auto& og : (*doc)->objects()) {
            if (std::binary_search(candidates.begin(), candidates.end(), og)) {
                continue;
            }
            QPDFObjectHandle obj;
            try {
                obj = (*doc)->qpdf().getObject(og);
                if (!obj.isDictionary() || !obj.hasKey("/ByteRange")) {
                    continue;
                }
            } catch (const std::exception&) {
                continue;  // an object the reader cannot read is no signature either
            }
            std::abort();  // passed over, yet a dictionary with the entry
        }
    } catch (const std::exception&) {
    }
}

void signLocally(Request request) {
    KeySigner signer;
    auto out = signPDF(std::move(request), signer);
    if (!out) {
        return;
    }
    auto info = inspectPDF(out->pieces());
    if (!info || !info->covered) {
        std::abort();  // a signed output that its own inspection does not accept
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    switch (mode % 4) {
        case 0:
            signingRun(rest);
            break;
        case 1:
            (void)inspectPDF(rest);
            checkObjectLook(rest);
            break;
        case 2: {
            Request r;
            r.certificate = fuzz::identity().der;
            r.page = (mode >> 2) & 3;
            r.pdf = ByteBuffer(rest);
            signLocally(std::move(r));
            break;
        }
        default: {
            if (rest.size() < 2) {
                break;
            }
            size_t imageSize = std::min<size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
            Request r;
            r.certificate = fuzz::identity().der;
            r.appearance.visible = true;
            r.appearance.x = 20;
            r.appearance.y = 30;
            r.appearance.width = 160;
            r.appearance.height = 50;
            r.appearance.image = ByteBuffer(rest.subspan(2, imageSize));
            r.pdf = ByteBuffer(rest.subspan(2 + imageSize));
            signLocally(std::move(r));
            break;
        }
    }
    return 0;
}
