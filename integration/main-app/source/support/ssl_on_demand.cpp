// libssl opened on the first TLS call instead of by the loader at start.
//
// Every token operation starts the agent's executable again as a worker, and
// a worker never speaks TLS; mapping and binding libssl cost each of them
// about a quarter of a millisecond. The executables are linked without
// libssl: each libssl function the agent calls (through Boost.Asio's TLS
// streams and the server and client kits) is defined here, hidden inside the
// executable, and calls the library's own function, looked up once. A libssl
// function that is used but missing from this list fails the link
// (undefined symbol), so none can slip through to a wrong definition.
//
// libcrypto stays linked as usual; libssl, opened here, binds to that same
// copy. It ships in the same package as libcrypto, so it cannot be missing
// where the agent runs; if opening it still fails, the process stops with
// the reason rather than going on without TLS.
// Two of the functions below are deprecated in OpenSSL 3; Boost.Asio still
// refers to them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "support/lazy_library.hpp"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is libssl.so.3");

namespace quilla {
namespace {

const LazyLibrary& libssl() {
    static const LazyLibrary library("libssl.so.3");
    return library;
}

void* sslSymbol(const char* name) {
    auto address = libssl().symbol(name);
    if (!address) {
        std::fprintf(stderr, "TLS unavailable: %s\n", address.error().what());
        std::abort();
    }
    return *address;
}

}  // namespace
}  // namespace quilla

// Defines `name` with the parameters `params` (the header's declaration
// checks them) calling libssl's own function with `args`.
#define QUILLA_SSL_CALL(ret, name, params, args)                                               \
    extern "C" __attribute__((visibility("hidden"))) ret name params {                         \
        using Function = decltype(&::name);                                                    \
        static const Function function = reinterpret_cast<Function>(quilla::sslSymbol(#name)); \
        return function args;                                                                  \
    }

QUILLA_SSL_CALL(const SSL_METHOD*, TLS_method, (void), ())
QUILLA_SSL_CALL(const SSL_METHOD*, TLS_client_method, (void), ())
QUILLA_SSL_CALL(const SSL_METHOD*, TLS_server_method, (void), ())

QUILLA_SSL_CALL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))
QUILLA_SSL_CALL(void, SSL_CTX_free, (SSL_CTX * c), (c))
QUILLA_SSL_CALL(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg),
                (c, cmd, larg, parg))
QUILLA_SSL_CALL(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t op), (c, op))
QUILLA_SSL_CALL(uint64_t, SSL_CTX_clear_options, (SSL_CTX * c, uint64_t op), (c, op))
QUILLA_SSL_CALL(int, SSL_CTX_set_cipher_list, (SSL_CTX * c, const char* list), (c, list))
QUILLA_SSL_CALL(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* c), (c))
QUILLA_SSL_CALL(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int idx), (c, idx))
QUILLA_SSL_CALL(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int idx, void* data), (c, idx, data))
QUILLA_SSL_CALL(pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX * c), (c))
QUILLA_SSL_CALL(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))
QUILLA_SSL_CALL(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * c, pem_password_cb* cb), (c, cb))
QUILLA_SSL_CALL(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))
QUILLA_SSL_CALL(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c))
QUILLA_SSL_CALL(int, SSL_CTX_get_verify_mode, (const SSL_CTX* c), (c))
QUILLA_SSL_CALL(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))
QUILLA_SSL_CALL(void, SSL_CTX_set_verify_depth, (SSL_CTX * c, int depth), (c, depth))
QUILLA_SSL_CALL(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))
QUILLA_SSL_CALL(int, SSL_CTX_load_verify_locations,
                (SSL_CTX * c, const char* file, const char* path), (c, file, path))
QUILLA_SSL_CALL(int, SSL_CTX_check_private_key, (const SSL_CTX* c), (c))
QUILLA_SSL_CALL(int, SSL_CTX_use_PrivateKey, (SSL_CTX * c, EVP_PKEY* key), (c, key))
QUILLA_SSL_CALL(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * c, const char* file, int type),
                (c, file, type))
QUILLA_SSL_CALL(int, SSL_CTX_use_RSAPrivateKey, (SSL_CTX * c, RSA* rsa), (c, rsa))
QUILLA_SSL_CALL(int, SSL_CTX_use_RSAPrivateKey_file, (SSL_CTX * c, const char* file, int type),
                (c, file, type))
QUILLA_SSL_CALL(int, SSL_CTX_use_certificate, (SSL_CTX * c, X509* x), (c, x))
QUILLA_SSL_CALL(int, SSL_CTX_use_certificate_ASN1, (SSL_CTX * c, int len, const unsigned char* d),
                (c, len, d))
QUILLA_SSL_CALL(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * c, const char* file), (c, file))
QUILLA_SSL_CALL(int, SSL_CTX_use_certificate_file, (SSL_CTX * c, const char* file, int type),
                (c, file, type))

QUILLA_SSL_CALL(SSL*, SSL_new, (SSL_CTX * c), (c))
QUILLA_SSL_CALL(void, SSL_free, (SSL * s), (s))
QUILLA_SSL_CALL(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
QUILLA_SSL_CALL(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* s), (s))
QUILLA_SSL_CALL(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
QUILLA_SSL_CALL(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))
QUILLA_SSL_CALL(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))
QUILLA_SSL_CALL(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
QUILLA_SSL_CALL(SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))
QUILLA_SSL_CALL(int, SSL_get_verify_mode, (const SSL* s), (s))
QUILLA_SSL_CALL(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb cb), (s, mode, cb))
QUILLA_SSL_CALL(void, SSL_set_verify_depth, (SSL * s, int depth), (s, depth))
QUILLA_SSL_CALL(int, SSL_accept, (SSL * s), (s))
QUILLA_SSL_CALL(int, SSL_connect, (SSL * s), (s))
QUILLA_SSL_CALL(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))
QUILLA_SSL_CALL(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))
QUILLA_SSL_CALL(int, SSL_get_error, (const SSL* s, int ret), (s, ret))
QUILLA_SSL_CALL(int, SSL_get_shutdown, (const SSL* s), (s))
QUILLA_SSL_CALL(int, SSL_shutdown, (SSL * s), (s))
