#include "sign.hpp"

#include <chrono>

#include "certificate.hpp"
#include "incremental.hpp"
#include "integrity.hpp"
#include "pdf_reader.hpp"

namespace quilla::pdfsign {

namespace {

Result<SignedPdf> signChecked(Request& req, DigestSigner& signer) {
    std::span<const uint8_t> pdf = req.pdf;
    if (pdf.empty() || pdf.size() > kMaxPdfSize) {
        return fail(kPdfSizeText);
    }
    // The request certificate; the signer's parsed copy serves when it is the
    // same certificate (parsing one costs more than the rest of a small run).
    X509Ptr parsed;
    X509* cert = signer.Certificate();
    if (cert == nullptr || certificateDer(cert) != req.certificate) {
        auto own = parseCertificate(req.certificate);
        if (!own) {
            return fail(own.error());
        }
        parsed = std::move(*own);
        cert = parsed.get();
    }
    auto doc = PdfDocument::open(pdf);
    if (!doc) {
        return fail(doc.error());
    }
    if ((*doc)->hasEncrypt()) {
        return fail("encrypted PDFs are not supported");
    }
    int64_t pages = (*doc)->pageCount();
    int64_t page = req.page == 0 ? 1 : req.page;
    if (pages < page) {
        return fail("invalid PDF page");
    }
    const Appearance& a = req.appearance;
    if (a.visible && (a.x < 0 || a.y < 0 || !(a.width > 0) || !(a.height > 0) || a.width > 2000 ||
                      a.height > 2000 || a.image.size() > 4194304)) {
        return fail("invalid signature rectangle or image");
    }

    SignatureSettings s;
    s.name = commonName(X509_get_subject_name(cert));
    s.location = a.location;
    s.reason = a.reason.empty() ? kDefaultReason : a.reason;
    s.signingTime = std::chrono::system_clock::now();
    s.page = page;
    s.visible = a.visible;
    s.llx = a.x;
    s.lly = a.y;
    s.urx = a.x + a.width;
    s.ury = a.y + a.height;
    s.image = a.image;
    const HashedPrefix inputHash(pdf);
    auto update = signIncremental(pdf, inputHash, **doc, cert, s, signer);
    if (!update) {
        return fail(update.error());
    }
    doc->reset();

    // The output begins with the input bytes: it is the input's own buffer,
    // followed by the update, so the original revision cannot change.
    SignedPdf out{std::move(req.pdf), std::move(*update)};
    if (auto v = checkOutput(out.pieces(), req.certificate, std::nullopt, &inputHash); !v) {
        return fail(v.error());
    }
    return out;
}

}  // namespace

Result<SignedPdf> signPDF(Request&& request, DigestSigner& signer) {
    Request req = std::move(request);
    try {
        return signChecked(req, signer);
    } catch (const std::exception& e) {
        return fail(std::string("PDF parser rejected document: ") + e.what());
    }
}

}  // namespace quilla::pdfsign
