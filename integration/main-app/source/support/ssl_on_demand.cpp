// libssl opened by the agent itself instead of by the loader at start.
//
// Every token operation starts the agent's executable again as a worker, and
// a worker never speaks TLS; mapping and binding libssl cost each of them
// about a quarter of a millisecond. The executables are linked without
// libssl: each libssl function the agent calls (through Boost.Asio's TLS
// streams and the server and client kits) is defined here, hidden inside the
// executable, and calls the library's own function from one table bound when
// the library opens. A libssl function that is used but missing from the
// list fails the link (undefined symbol), so none can slip through to a wrong
// definition.
//
// The agent opens libssl when it starts (openTlsLibrary); libcrypto stays
// linked as usual, and libssl binds to that same copy. If it cannot be
// opened, every TLS context asked for fails (Boost.Asio reports it as an
// error of the context) and the next one tries to open it again: no TLS
// object can exist without the library, so the other functions below are
// only reached once it is open.
// Two of the functions below are deprecated in OpenSSL 3; Boost.Asio still
// refers to them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/ssl_on_demand.hpp"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <atomic>
#include <type_traits>

#include "support/lazy_library.hpp"
#include "support/log.hpp"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is libssl.so.3");

// X(return type, name, parameters, arguments) for every libssl function the
// agent calls.
#define QUILLA_SSL_FUNCTIONS(X)                                                                \
    X(const SSL_METHOD*, TLS_method, (void), ())                                               \
    X(const SSL_METHOD*, TLS_client_method, (void), ())                                        \
    X(const SSL_METHOD*, TLS_server_method, (void), ())                                        \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))                                       \
    X(void, SSL_CTX_free, (SSL_CTX * c), (c))                                                  \
    X(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg)) \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t op), (c, op))                      \
    X(uint64_t, SSL_CTX_clear_options, (SSL_CTX * c, uint64_t op), (c, op))                    \
    X(int, SSL_CTX_set_cipher_list, (SSL_CTX * c, const char* list), (c, list))                \
    X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* c), (c))                            \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int idx), (c, idx))                       \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int idx, void* data), (c, idx, data))            \
    X(pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX * c), (c))                     \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))                       \
    X(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * c, pem_password_cb * cb), (c, cb))       \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))            \
    X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c))                     \
    X(int, SSL_CTX_get_verify_mode, (const SSL_CTX* c), (c))                                   \
    X(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))      \
    X(void, SSL_CTX_set_verify_depth, (SSL_CTX * c, int depth), (c, depth))                    \
    X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))                               \
    X(int, SSL_CTX_load_verify_locations, (SSL_CTX * c, const char* file, const char* path),   \
      (c, file, path))                                                                         \
    X(int, SSL_CTX_check_private_key, (const SSL_CTX* c), (c))                                 \
    X(int, SSL_CTX_use_PrivateKey, (SSL_CTX * c, EVP_PKEY * key), (c, key))                    \
    X(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * c, const char* file, int type),             \
      (c, file, type))                                                                         \
    X(int, SSL_CTX_use_RSAPrivateKey, (SSL_CTX * c, RSA * rsa), (c, rsa))                      \
    X(int, SSL_CTX_use_RSAPrivateKey_file, (SSL_CTX * c, const char* file, int type),          \
      (c, file, type))                                                                         \
    X(int, SSL_CTX_use_certificate, (SSL_CTX * c, X509 * x), (c, x))                           \
    X(int, SSL_CTX_use_certificate_ASN1, (SSL_CTX * c, int len, const unsigned char* d),       \
      (c, len, d))                                                                             \
    X(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * c, const char* file), (c, file))     \
    X(int, SSL_CTX_use_certificate_file, (SSL_CTX * c, const char* file, int type),            \
      (c, file, type))                                                                         \
    X(SSL*, SSL_new, (SSL_CTX * c), (c))                                                       \
    X(void, SSL_free, (SSL * s), (s))                                                          \
    X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))         \
    X(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* s), (s))                                          \
    X(void, SSL_set_bio, (SSL * s, BIO * rbio, BIO * wbio), (s, rbio, wbio))                   \
    X(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))                               \
    X(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))                    \
    X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                     \
    X(SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))                             \
    X(int, SSL_get_verify_mode, (const SSL* s), (s))                                           \
    X(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb cb), (s, mode, cb))              \
    X(void, SSL_set_verify_depth, (SSL * s, int depth), (s, depth))                            \
    X(int, SSL_accept, (SSL * s), (s))                                                         \
    X(int, SSL_connect, (SSL * s), (s))                                                        \
    X(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))                             \
    X(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))                      \
    X(int, SSL_get_error, (const SSL* s, int ret), (s, ret))                                   \
    X(int, SSL_get_shutdown, (const SSL* s), (s))                                              \
    X(int, SSL_shutdown, (SSL * s), (s))

namespace quilla {
namespace {

struct SslFunctions {
#define QUILLA_SSL_MEMBER(ret, name, params, args) decltype(&::name) name = nullptr;
    QUILLA_SSL_FUNCTIONS(QUILLA_SSL_MEMBER)
#undef QUILLA_SSL_MEMBER
};

Result<SslFunctions> bindSsl(const LazyLibrary& library) {
    SslFunctions table;
#define QUILLA_SSL_BIND(ret, name, params, args)              \
    if (auto p = library.get<decltype(&::name)>(#name); !p) { \
        return std::unexpected(p.error());                    \
    } else {                                                  \
        table.name = *p;                                      \
    }
    QUILLA_SSL_FUNCTIONS(QUILLA_SSL_BIND)
#undef QUILLA_SSL_BIND
    return table;
}

const LibraryTable<SslFunctions>& libssl() {
    static const LibraryTable<SslFunctions> table("libssl.so.3", bindSsl);
    return table;
}

// Whether the last attempt failed, so that a run of failures is logged once.
std::atomic<bool> failing{false};

// The table, or null after saying why on the log (once per run of failures)
// and in OpenSSL's error queue, where Boost.Asio reads its error from.
const SslFunctions* sslFunctions() {
    if (const SslFunctions* t = libssl().ifBound()) {
        return t;
    }
    auto t = libssl().get();
    if (t) {
        failing = false;
        return *t;
    }
    if (!failing.exchange(true)) {
        logf("TLS unavailable: %s", t.error().what());
    }
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INIT_FAIL, "%s", t.error().what());
    return nullptr;
}

// What a function answers while the library cannot be had: nothing, null or 0.
template <typename R>
R unavailable() {
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

}  // namespace

Status openTlsLibrary() {
    auto t = libssl().get();
    if (!t) {
        return std::unexpected(t.error());
    }
    return {};
}

bool tlsLibraryReady() {
    return sslFunctions() != nullptr;
}

}  // namespace quilla

// Defines `name` with the parameters `params` (the header's declaration
// checks them) calling libssl's own function with `args`.
#define QUILLA_SSL_DEFINE(ret, name, params, args)                     \
    extern "C" __attribute__((visibility("hidden"))) ret name params { \
        const quilla::SslFunctions* t = quilla::sslFunctions();        \
        if (t == nullptr) {                                            \
            return quilla::unavailable<ret>();                         \
        }                                                              \
        return t->name args;                                           \
    }
QUILLA_SSL_FUNCTIONS(QUILLA_SSL_DEFINE)
#undef QUILLA_SSL_DEFINE
