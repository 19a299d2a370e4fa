/*
 * Supplies the localhost server certificate and key that TLS listeners present, either from the
 * PEM files in a folder or freshly made. A load takes the process-wide lock, then tries the stored
 * set: key pair, root identity, remaining lifetime and full chain verification must all pass. If
 * one fails, new keys and certificates are built in memory, the old files are copied aside, and
 * only then are the new ones written. Both paths hand back text that went through the same PEM
 * parser. The resulting value is later turned into a server context, on demand when wrapped in the
 * lazy form.
 */
#include "service/local_tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/system/system_error.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/files.hpp"
#include "support/log.hpp"
#include "support/openssl_handles.hpp"
#include "support/strings.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

namespace {

using Clock = std::chrono::system_clock;

using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, OpensslFree<NAME_CONSTRAINTS_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpensslFree<BASIC_CONSTRAINTS_free>>;

constexpr const char* kRootFile = "root_ca.crt";
constexpr const char* kCertFile = "localhost.crt";
constexpr const char* kBundleFile = "localhost_bundle.crt";
constexpr const char* kKeyFile = "localhost.key";
// Doubles as the identity check of a stored root: isOurRoot compares the common name with it, so
// changing this text makes existing sets unusable and causes new ones to be generated.
constexpr const char* kRootName = "Quilla Local Root CA";
// Written into the subject of both certificates, but not looked at when a stored set is checked.
constexpr const char* kOrganization = "QUILLA";
// 604800 seconds are 7 days. The server certificate lives one year, so a set is replaced at the
// first load within its last week.
constexpr auto kRenewBefore = std::chrono::seconds(604800);
// Far above any certificate or key; a larger file counts as unreadable.
constexpr size_t kReadLimit = 16u << 20;

// The one lock over checking and writing the set.
std::mutex localTLSMu;

// The failed step with the first error of OpenSSL's queue; the queue is emptied.
Error sslError(std::string_view what) {
    std::string text(what);
    // ERR_get_error takes the oldest entry, which is usually the root cause. With an empty queue
    // the message is just the step's name.
    if (unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // OpenSSL's queue belongs to the thread and outlives this call. Entries left behind would be
    // reported by the next unrelated failure, which is why the helpers here also clear it after
    // expected errors.
    ERR_clear_error();
    return Error(std::move(text));
}

// One decoded block: the label from its BEGIN line, whether it carried header lines before the
// data, and the binary content.
struct PemBlock {
    std::string type;
    bool hasHeaders = false;
    std::string der;
};

// The PEM blocks of `text` in order, up to the first one that does not decode.
std::vector<PemBlock> pemBlocks(std::string_view text) {
    std::vector<PemBlock> out;
    // The BIO reads straight from the memory of `text` without copying it. The cast to int holds
    // for stored files because kReadLimit caps them at 16 MiB.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (bio) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // The end of the input is reported as a failure too, so this is the normal way out of the
        // loop, and the error it queues is cleared below.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            break;
        }
        // PEM_read_bio allocates all three buffers and leaves them to the caller. The owners free
        // them at the end of each round, after push_back has copied the contents.
        OpensslChars nameOwner(name);
        OpensslChars headerOwner(header);
        OpensslBytes dataOwner(data);
        out.push_back({name, header != nullptr && header[0] != '\0',
                       std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    }
    ERR_clear_error();
    return out;
}

// A certificate from the whole of `der`; trailing bytes make it invalid.
X509Ptr parseCertificate(std::string_view der) {
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past the bytes it consumed, so p stops short of the end when something
    // follows the certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        cert.reset();
    }
    ERR_clear_error();
    return cert;
}

// Copies the text out, because the pointer from BIO_get_mem_data refers to the BIO's own buffer
// and dies with it.
Result<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len < 0) {
        return fail(sslError("read PEM"));
    }
    return std::string(data, static_cast<size_t>(len));
}

Result<std::string> certificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return fail(sslError("encode certificate"));
    }
    return bioText(bio.get());
}

// PKCS#8 "PRIVATE KEY"; the buffer is wiped when freed.
Result<std::string> privateKeyPem(EVP_PKEY* key) {
    // Memory for this BIO comes from OpenSSL's secure heap functions. The null cipher below means
    // the key is written unencrypted, so its file depends on its permissions for protection.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail(sslError("encode private key"));
    }
    return bioText(bio.get());
}

// A server certificate chain with its private key, as a TLS listener loads it.
struct KeyPair {
    LocalTLS tls;
    // Kept in parsed form so that reusableSet can check expiry and chain without decoding the PEM
    // again.
    X509Ptr leaf;
};

// Every "CERTIFICATE" block of `certPem` is a chain entry (the first is the
// server's); the first "... PRIVATE KEY" block of `keyPem` must be its key.
Result<KeyPair> keyPairFromPem(std::string_view certPem, std::string_view keyPem) {
    KeyPair pair;
    for (const PemBlock& b : pemBlocks(certPem)) {
        // Other block types are skipped, but a CERTIFICATE block that does not parse fails the
        // whole input instead of shortening the chain.
        if (b.type != "CERTIFICATE") {
            continue;
        }
        X509Ptr cert = parseCertificate(b.der);
        if (!cert) {
            return fail("x509: malformed certificate");
        }
        auto pem = certificatePem(cert.get());
        if (!pem) {
            return std::unexpected(pem.error());
        }
        // The chain is encoded anew from the parsed certificates, so comments or stray text
        // between the blocks of the file do not reach the listener.
        pair.tls.certificateChainPem += *pem;
        if (!pair.leaf) {
            pair.leaf = std::move(cert);
        }
    }
    if (!pair.leaf) {
        return fail("tls: failed to find any PEM data in certificate input");
    }
    PKeyPtr key;
    for (const PemBlock& b : pemBlocks(keyPem)) {
        // Accepts the PKCS#8 label as well as algorithm-specific ones such as "RSA PRIVATE KEY";
        // d2i_AutoPrivateKey works out the format from the content. Only the first matching block
        // is tried.
        if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
            auto p = reinterpret_cast<const unsigned char*>(b.der.data());
            key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
            if (!key) {
                return fail(sslError("tls: failed to parse private key"));
            }
            break;
        }
    }
    if (!key) {
        return fail("tls: failed to find any PEM data in key input");
    }
    // Catches a key and certificate from different sets, for example after a save that stopped
    // between the two files.
    if (X509_check_private_key(pair.leaf.get(), key.get()) != 1) {
        return fail(sslError("tls: private key does not match public key"));
    }
    auto pem = privateKeyPem(key.get());
    if (!pem) {
        return std::unexpected(pem.error());
    }
    // Whatever format the key was read in, it leaves here as PKCS#8.
    pair.tls.privateKeyPem = std::move(*pem);
    return pair;
}

// A missing, unreadable or oversized file becomes empty text. The parsers then find no blocks in
// it, which leads to a new set instead of an error.
std::string readOrEmpty(const std::string& path) {
    auto data = readFileLimited(path, kReadLimit);
    return data ? std::move(*data) : std::string();
}

// The subject's common name (the last one when there are several).
std::string commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int last = -1;
    // Each search continues after the index found before, starting from -1. The negative result
    // that ends the loop is why the last hit is kept in its own variable.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
        last = i;
    }
    if (last < 0) {
        return "";
    }
    return asn1StringUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

// This system's root: a CA named kRootName whose critical name constraints
// permit exactly the DNS name "localhost" and two IP ranges.
bool isOurRoot(X509* root) {
    int critical = -1;
    BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(root, NID_basic_constraints, &critical, nullptr)));
    // The name is compared only once the certificate is known to be a CA, since the || stops at
    // the first failed test.
    if (!bc || bc->ca == 0 || commonName(root) != kRootName) {
        ERR_clear_error();
        return false;
    }
    critical = -1;
    NameConstraintsPtr nc(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(root, NID_name_constraints, &critical, nullptr)));
    ERR_clear_error();
    // X509_get_ext_d2i sets critical to 1 or 0 for an extension it finds and to a negative value
    // when it is absent or repeated, so only 1 is accepted.
    if (!nc || critical != 1 || nc->permittedSubtrees == nullptr) {
        return false;
    }
    int dnsNames = 0;
    bool dnsIsLocalhost = true;
    int ipRanges = 0;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (base->type == GEN_DNS) {
            ++dnsNames;
            const ASN1_IA5STRING* dns = base->d.dNSName;
            // The flag only ever goes from true to false, so one foreign DNS name is enough to
            // reject the root wherever it stands in the list.
            dnsIsLocalhost =
                dnsIsLocalhost &&
                std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<size_t>(ASN1_STRING_length(dns))) == "localhost";
        } else if (base->type == GEN_IPADD) {
            ++ipRanges;
        }
    }
    // Matches what makeSet writes: one DNS entry, one IPv4 range and one IPv6 range. Changing the
    // constraints there requires changing these counts, or every load would discard the set just
    // stored.
    return dnsNames == 1 && dnsIsLocalhost && ipRanges == 2;
}

// The chain leaf -> one of `roots` holds for "localhost" and server
// authentication at `now`; every certificate of `roots` is a trust anchor.
bool verifiesForLocalhost(X509* leaf, const std::vector<X509Ptr>& roots, time_t now) {
    // Declared before the context, and therefore destroyed after it, because the context uses the
    // store without owning it.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        ERR_clear_error();
        return false;
    }
    for (const X509Ptr& r : roots) {
        if (X509_STORE_add_cert(store.get(), r.get()) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    // No intermediate certificates are passed, so the leaf has to be issued directly by a
    // certificate in the store.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Lets verification end at any certificate in the store, even one that is not self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Validity is judged at the caller's time instead of the system clock, in line with the expiry
    // check in reusableSet.
    X509_VERIFY_PARAM_set_time(param, now);
    bool ok = X509_VERIFY_PARAM_set1_host(param, "localhost", 0) == 1 &&
              X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) == 1 &&
              X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

// The stored set when it can be reused at `now`.
std::optional<KeyPair> reusableSet(const std::string& folder, Clock::time_point now) {
    // Any defect here yields nullopt and not an error, so a damaged set is replaced instead of
    // blocking the caller. The bundle file plays no part in the decision.
    auto pair =
        keyPairFromPem(readOrEmpty(folder + "/" + kCertFile), readOrEmpty(folder + "/" + kKeyFile));
    if (!pair) {
        return std::nullopt;
    }
    std::string rootPem = readOrEmpty(folder + "/" + kRootFile);
    auto blocks = pemBlocks(rootPem);
    if (blocks.empty()) {
        return std::nullopt;
    }
    // The first block alone must be this system's root; the pool below collects every certificate
    // of the file as a possible anchor.
    X509Ptr root = parseCertificate(blocks.front().der);
    if (!root || !isOurRoot(root.get())) {
        return std::nullopt;
    }
    std::vector<X509Ptr> pool;
    for (const PemBlock& b : blocks) {
        if (b.type == "CERTIFICATE" && !b.hasHeaders) {
            if (X509Ptr c = parseCertificate(b.der)) {
                pool.push_back(std::move(c));
            }
        }
    }
    if (pool.empty()) {
        return std::nullopt;
    }
    // Whole seconds: a certificate may name any year up to 9999.
    auto expiry = asn1TimePoint(X509_get0_notAfter(pair->leaf.get()));
    // With exactly 604800 seconds left the set is already rejected; with 604801 it is still
    // reused. An expired certificate gives a negative difference and is rejected as well.
    if (!expiry || *expiry - wholeSeconds(now) <= kRenewBefore) {
        return std::nullopt;
    }
    if (!verifiesForLocalhost(pair->leaf.get(), pool, Clock::to_time_t(now))) {
        return std::nullopt;
    }
    return std::move(*pair);
}

// The key pointer starts as null, which makes EVP_PKEY_generate allocate the key; ownership passes
// to the returned handle.
Result<PKeyPtr> generateRsaKey() {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return fail(sslError("generate RSA key"));
    }
    return PKeyPtr(key);
}

// `t` plus whole calendar years in local time (29 February becomes 1 March).
time_t addYears(time_t t, int years) {
    struct tm local {};
    localtime_r(&t, &local);
    local.tm_year += years;
    // Has mktime work out daylight saving for the new date instead of keeping that of the start
    // date. mktime also normalises: 29 February 2028 plus one year is 29 February 2029, which
    // turns into 1 March 2029.
    local.tm_isdst = -1;
    return mktime(&local);
}

// What differs between the root and the server certificate. Extensions are pairs of an OpenSSL NID
// and a value in OpenSSL's configuration syntax, added in the order listed.
struct Profile {
    const char* commonName;
    time_t notBefore;
    time_t notAfter;
    std::vector<std::pair<int, const char*>> extensions;
};

// A certificate for `subjectKey` by `profile`, signed with `signKey` by
// `issuer` (itself when null), serial number uniformly random in [0, 2^128).
Result<X509Ptr> makeCertificate(const Profile& profile, EVP_PKEY* subjectKey, X509* issuer,
                                EVP_PKEY* signKey) {
    X509Ptr cert(X509_new());
    if (!cert) {
        return fail(sslError("create certificate"));
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return fail(sslError("generate serial number"));
    }
    BnPtr serialBn(BN_bin2bn(serial, sizeof serial, nullptr));
    // Points into the certificate itself, so the entries added below need no separate call to set
    // the subject. They must precede X509_set_issuer_name, which copies this name for a
    // self-signed certificate.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    bool ok = serialBn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(kOrganization), -1,
                                         -1, 0) == 1 &&
              X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(profile.commonName),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(
                  cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert.get()), profile.notBefore) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), profile.notAfter) != nullptr &&
              X509_set_pubkey(cert.get(), subjectKey) == 1;
    if (!ok) {
        return fail(sslError("create certificate"));
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension builder takes key identifiers from these two certificates: "hash" needs the
    // subject's public key, already set above, and "keyid" copies the issuer's subject key
    // identifier. That is why the root must exist before the server certificate is made.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : profile.extensions) {
        X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
            return fail(sslError(strformat("create certificate extension %s", OBJ_nid2sn(nid))));
        }
    }
    // Signing comes last because the signature covers every field and extension. X509_sign returns
    // the signature's length, so success is any positive number and not 1.
    if (X509_sign(cert.get(), signKey, EVP_sha256()) <= 0) {
        return fail(sslError("sign certificate"));
    }
    return cert;
}

// The PEM texts to be stored. There is no field for the root's key, so it cannot reach saveSet.
struct NewSet {
    std::string rootPem;
    std::string certPem;
    std::string keyPem;
};

// A fresh root and server certificate; the root's key is freed on return.
Result<NewSet> makeSet(Clock::time_point nowPoint) {
    auto rootKey = generateRsaKey();
    if (!rootKey) {
        return std::unexpected(rootKey.error());
    }
    auto serverKey = generateRsaKey();
    if (!serverKey) {
        return std::unexpected(serverKey.error());
    }
    time_t now = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(nowPoint));
    // Both certificates start one hour (3600 s) in the past, which tolerates a clock that is
    // slightly behind. The root lasts two years and the server certificate one, so the root does
    // not expire first.
    Profile rootProfile{kRootName,
                        now - 3600,
                        addYears(now, 2),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_name_constraints,
                          "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
                          "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                         {NID_subject_key_identifier, "hash"}}};
    Profile serverProfile{"localhost",
                          now - 3600,
                          addYears(now, 1),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                           {NID_authority_key_identifier, "keyid:always"}}};
    // A null issuer with the root's own key on both sides makes the root self-signed; the next
    // call uses the same key to sign for the server's key.
    auto root = makeCertificate(rootProfile, rootKey->get(), nullptr, rootKey->get());
    if (!root) {
        return std::unexpected(root.error());
    }
    auto server = makeCertificate(serverProfile, serverKey->get(), root->get(), rootKey->get());
    if (!server) {
        return std::unexpected(server.error());
    }
    auto rootPem = certificatePem(root->get());
    auto certPem = certificatePem(server->get());
    auto keyPem = privateKeyPem(serverKey->get());
    if (!rootPem || !certPem || !keyPem) {
        return std::unexpected(!rootPem   ? rootPem.error()
                               : !certPem ? certPem.error()
                                          : keyPem.error());
    }
    return NewSet{std::move(*rootPem), std::move(*certPem), std::move(*keyPem)};
}

// Local time as 20060102-150405.000000000.
std::string fileTimestamp(Clock::time_point t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    time_t tt = Clock::to_time_t(secs);
    struct tm local {};
    localtime_r(&tt, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    // The part below one second, padded to nine digits: 5 ms gives ".005000000". This keeps names
    // of equal length and tells apart copies made within the same second.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    return strformat("%s.%09lld", buf, static_cast<long long>(nanos));
}

// Each file that can be read is copied to "<name>.previous-<stamp>".
Status keepPreviousSet(const std::string& folder, const std::string& stamp) {
    for (const char* name : {kRootFile, kCertFile, kBundleFile, kKeyFile}) {
        std::string path = folder + "/" + name;
        auto data = readFileLimited(path, kReadLimit);
        // An unreadable file is skipped, so a first run with an empty folder succeeds. Failing to
        // write a copy, by contrast, ends the load before anything is overwritten.
        if (!data) {
            continue;
        }
        auto tmp = createPrivateTemp(folder + "/.tls-");
        if (!tmp) {
            return std::unexpected(tmp.error());
        }
        if (auto s = commitTemp(std::move(*tmp), *data, path + ".previous-" + stamp); !s) {
            return s;
        }
    }
    return {};
}

// The root goes last on purpose of consistency: if saving stops early, the next load finds a key
// that does not match the old certificate, or a certificate the old root did not sign, and makes a
// new set. A matching root therefore implies that the bundle was written before it.
Status saveSet(const std::string& folder, const NewSet& set) {
    const std::pair<const char*, std::string> files[] = {
        {kKeyFile, set.keyPem},
        {kCertFile, set.certPem},
        {kBundleFile, set.certPem + set.rootPem},
        {kRootFile, set.rootPem},
    };
    for (const auto& [name, data] : files) {
        auto tmp = createPrivateTemp(folder + "/.tls-");
        if (!tmp) {
            return std::unexpected(tmp.error());
        }
        if (auto s = commitTemp(std::move(*tmp), data, folder + "/" + name); !s) {
            return failWrap("save local TLS: %w", s.error());
        }
    }
    return {};
}

}  // namespace

Result<LocalTLS> loadLocalTLS(const std::string& folder, Clock::time_point now) {
    // Held over checking, making and writing, so two callers on an empty folder do not each create
    // a set; the second one reuses the first one's files.
    std::lock_guard lock(localTLSMu);
    if (auto s = ensurePrivateDir(folder); !s) {
        return std::unexpected(s.error());
    }
    if (auto existing = reusableSet(folder, now)) {
        std::string keyPath = folder + "/" + kKeyFile;
        // Restores owner-only access to the key in case its mode was changed since it was stored.
        // A failure is returned as an error, and the set is not used.
        if (::chmod(keyPath.c_str(), 0600) != 0) {
            return fail(errnoError("chmod " + keyPath, errno));
        }
        return std::move(existing->tls);
    }
    auto set = makeSet(now);
    if (!set) {
        return std::unexpected(set.error());
    }
    // The stamp is taken from the real clock and not from `now`, so loads repeated with the same
    // given time still get different copy names.
    if (auto s = keepPreviousSet(folder, fileTimestamp(Clock::now())); !s) {
        return std::unexpected(s.error());
    }
    if (auto s = saveSet(folder, *set); !s) {
        return std::unexpected(s.error());
    }
    // Parsed from memory, not read back from disk. It checks once more that key and certificate
    // belong together and returns the same form as the reuse path.
    auto pair = keyPairFromPem(set->certPem, set->keyPem);
    if (!pair) {
        return std::unexpected(pair.error());
    }
    return std::move(pair->tls);
}

Result<LocalTLS> loadLocalTLS(const std::string& folder) {
    return loadLocalTLS(folder, Clock::now());
}

// Each setup step runs only while ec is clear, so the first failure is the one reported. The
// context's constructor has no error code and throws instead, hence the catch, which turns that
// into a Result too.
Result<boost::asio::ssl::context> LocalTLS::serverContext() const {
    namespace ssl = boost::asio::ssl;
    try {
        ssl::context ctx(ssl::context::tls_server);
        boost::system::error_code ec;
        ctx.set_options(
            ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3,
            ec);
        if (!ec) {
            ctx.use_certificate_chain(boost::asio::buffer(certificateChainPem), ec);
        }
        if (!ec) {
            ctx.use_private_key(boost::asio::buffer(privateKeyPem), ssl::context::pem, ec);
        }
        if (ec) {
            ERR_clear_error();
            return fail("TLS server certificate: " + ec.message());
        }
        if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
            return fail(sslError("TLS server certificate"));
        }
        return ctx;
    } catch (const boost::system::system_error& e) {
        ERR_clear_error();
        return fail(std::string("TLS server context: ") + e.what());
    }
}

std::shared_ptr<http::LazyTlsContext> lazyServerContext(LocalTLS certificate,
                                                        std::string failurePrefix) {
    // The lambda owns its copies of certificate and prefix because it runs long after this
    // function has returned. It reports failure as a null context after logging the reason.
    return std::make_shared<http::LazyTlsContext>(
        [certificate = std::move(certificate),
         failurePrefix = std::move(failurePrefix)]() -> std::shared_ptr<boost::asio::ssl::context> {
            auto context = certificate.serverContext();
            if (!context) {
                logf("%s%s", failurePrefix.c_str(), context.error().text().c_str());
                return nullptr;
            }
            return std::make_shared<boost::asio::ssl::context>(std::move(*context));
        });
}

}  // namespace quilla
