// OpenSSL handles owned by std::unique_ptr with their library's free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace quilla {

// A deleter that calls `Free`: std::unique_ptr<X509, OpensslFree<X509_free>>.
template <auto Free>
struct OpensslFree {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

inline void opensslFreeMemory(void* p) {
    OPENSSL_free(p);
}

using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OpensslFree<BN_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpensslFree<X509_EXTENSION_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslFree<X509_STORE_CTX_free>>;
// Text and bytes that OpenSSL allocated for the caller.
using OpensslChars = std::unique_ptr<char, OpensslFree<opensslFreeMemory>>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree<opensslFreeMemory>>;

// What a memory BIO holds, as text.
inline std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace quilla
