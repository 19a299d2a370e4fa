// The PKCS#11 side of a token worker: one driver module loaded by path and the
// operations the agent needs of it (tokens, certificates, signing a digest).
// Only a token-worker child ever loads a module.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/strings.hpp"
#include "token/records.hpp"

namespace quilla {

// The standard's symbolic name of a return value ("CKR_PIN_INCORRECT"), or "".
std::string ckrName(CK_RV rv);
// "pkcs11: 0xA0: CKR_PIN_INCORRECT", carrying the code in the "pkcs11" domain.
Error pkcs11Error(CK_RV rv);

// The DER DigestInfo (RFC 8017) of a SHA-1, SHA-256, SHA-384 or SHA-512 digest,
// chosen by the digest's length.
Result<Bytes> makeDigestInfo(const Bytes& digest);

// One loaded and initialised module. Never finalised or unloaded: the worker
// process exits instead.
class singleTokenReader {
  public:
    singleTokenReader() = default;
    singleTokenReader(void* handle, CK_FUNCTION_LIST* functions, std::string path)
        : handle_(handle), ctx_(functions), dllPath_(std::move(path)) {}

    Result<std::vector<TokenInfo>> ListTokens();
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slot);
    // Signs a digest's DigestInfo (RSA PKCS#1 v1.5) with the private key under
    // the chosen certificate's CKA_ID, in one session. Before the PIN is sent
    // it checks that the slot still holds the token with `serial` and, on it,
    // exactly one certificate with the chosen one's CKA_ID and DER; `checked`
    // runs once those checks have passed.
    Result<Bytes> SignHash(uint64_t slot, const std::string& serial, const CertificateInfo& cert,
                           const std::string& pin, const Bytes& digest,
                           const std::function<void()>& checked = {});

    CK_FUNCTION_LIST* functions() const { return ctx_; }
    const std::string& path() const { return dllPath_; }

  private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* ctx_ = nullptr;
    std::string dllPath_;
};

// Loads the module at `path` (the brand driver when empty) and initialises it.
Result<std::unique_ptr<singleTokenReader>> newSingleTokenReader(std::string path);

// A fixed-width, blank-padded PKCS#11 text field as a string (untrimmed).
std::string ckText(const unsigned char* field, size_t size);

}  // namespace quilla
