// One signing run's work: checks the request, signs the PDF through the
// signer, and checks the output before it is sent.
#pragma once

#include "pipe_signer.hpp"
#include "request.hpp"

namespace quilla::pdfsign {

inline constexpr const char* kDefaultReason = "Quilla USB Token signature";

// Takes the request (its PDF is released before the call returns).
Result<Bytes> signPDF(Request&& request, DigestSigner& signer);

}  // namespace quilla::pdfsign
