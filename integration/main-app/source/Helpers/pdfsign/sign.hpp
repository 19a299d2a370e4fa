// One signing run's work: checks the request, signs the PDF through the
// signer, and checks the output before it is sent.
#pragma once

#include "pieces.hpp"
#include "pipe_signer.hpp"
#include "request.hpp"

namespace quilla::pdfsign {

inline constexpr const char* kDefaultReason = "Quilla USB Token signature";
inline constexpr const char* kPdfSizeText = "PDF must be 1 byte to 20 MB";

// A signed PDF: the input, unchanged, then the update that signs it.
struct SignedPdf {
    ByteBuffer input;
    std::string update;
    Pieces pieces() const { return Pieces{input.span(), asBytes(update)}; }
};

// Takes the request; its PDF becomes the front of the result.
Result<SignedPdf> signPDF(Request&& request, DigestSigner& signer);

}  // namespace quilla::pdfsign
