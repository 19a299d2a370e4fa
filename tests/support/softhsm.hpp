// SoftHSM2 as the test token: a fresh token folder per fixture, an RSA key
// and its certificate imported under one CKA_ID with pkcs11-tool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "token/reader.hpp"

namespace quilla::test {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// The agent's token timings with the workers' deadlines stretched as every
// limit in the tests is (timing.hpp): for routers the tests run themselves,
// whose workers start from the test program (sanitized, on a loaded machine).
TokenTimings stretchedTokenTimings();

// A key pair and a certificate made with openssl.
struct TestIdentity {
    std::string keyPem;   // path of the PKCS#8 private key (PEM)
    std::string certPem;  // path of the certificate (PEM)
    std::string certDer;  // path of the certificate (DER)
    std::string der;      // the certificate's DER bytes
};

struct IdentityOptions {
    // Subject entries in order, values in UTF-8.
    std::vector<std::pair<std::string, std::string>> subject = {
        {"CN", "Nguy\xE1\xBB\x85n V\xC4\x83n A"}, {"O", "Quilla Test"}, {"UID", "MST:0101234567"}};
    std::string issuerCN = "";  // empty: self-signed
    int bits = 2048;
    std::string keyType = "rsa";  // "rsa", or "ec" for a P-256 key
    std::string digest =
        "sha256";             // the certificate's own signature hash: sha1, sha256, sha384, ...
    long notBeforeDays = -1;  // validity relative to now, in days
    long notAfterDays = 365;
    // An exact end instead, as ASN.1 text ("99991231235959Z": no expiry, RFC 5280).
    std::string notAfterText = "";
    std::string keyUsage = "critical,digitalSignature,nonRepudiation";  // empty: no extension
    std::string serialHex = "0A1B2C3D";
    std::string subjectAltName = "";  // such as "email:a@example.vn"; empty: none
};

// Makes a self-signed identity in `dir` with file names starting `name`.
TestIdentity makeIdentity(const std::string& dir, const std::string& name,
                          const IdentityOptions& options = {});

class SoftHsmToken {
  public:
    // A new token folder in a temporary folder with one initialised token.
    explicit SoftHsmToken(const std::string& label = "Quilla Test",
                          const std::string& pin = "123456", const std::string& soPin = "12345678");

    // Initialises one more token in the same folder (another slot).
    void addToken(const std::string& label);

    // Imports the identity's key and certificate under `idHex` into the token `label`.
    void importIdentity(const TestIdentity& id, const std::string& idHex,
                        const std::string& label = "");
    // Imports only a certificate object.
    void importCertificate(const std::string& derPath, const std::string& idHex,
                           const std::string& label = "");

    // SOFTHSM2_CONF=<conf>, for a child's environment.
    std::map<std::string, std::string> env() const { return {{"SOFTHSM2_CONF", conf_}}; }
    // Points this process's SOFTHSM2_CONF at the token folder.
    void activate() const;

    const std::string& confPath() const { return conf_; }
    const std::string& dir() const { return tmp_.path(); }
    const std::string& pin() const { return pin_; }
    const std::string& soPin() const { return soPin_; }
    const std::string& label() const { return label_; }

    // pkcs11-tool with the module and this token's environment.
    CommandResult tool(std::vector<std::string> args, const std::string& input = "") const;

  private:
    TempDir tmp_;
    std::string conf_;
    std::string label_, pin_, soPin_;
};

}  // namespace quilla::test
