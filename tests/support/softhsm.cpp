#include "softhsm.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "timing.hpp"

namespace quilla::test {

TokenTimings stretchedTokenTimings() {
    TokenTimings timings;
    for (auto* deadline : {&timings.worker.scan, &timings.worker.certificates, &timings.worker.sign,
                           &timings.worker.changePIN}) {
        *deadline = testTime(*deadline);
    }
    return timings;
}

SoftHsmToken::SoftHsmToken(const std::string& label, const std::string& pin,
                           const std::string& soPin)
    : label_(label), pin_(pin), soPin_(soPin) {
    std::string tokens = tmp_.file("tokens");
    ::mkdir(tokens.c_str(), 0700);
    conf_ = tmp_.file("softhsm2.conf");
    writeFile(conf_,
              "directories.tokendir = " + tokens +
                  "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
    addToken(label);
}

void SoftHsmToken::addToken(const std::string& label) {
    auto r = runCommand({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin_,
                         "--so-pin", soPin_},
                        "", env());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

void SoftHsmToken::activate() const {
    ::setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

CommandResult SoftHsmToken::tool(std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), {"pkcs11-tool", "--module", kSoftHsmModule});
    return runCommand(args, input, env());
}

void SoftHsmToken::importIdentity(const TestIdentity& id, const std::string& idHex,
                                  const std::string& label) {
    std::string keyDer = id.keyPem + ".der";
    auto conv = runCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", id.keyPem, "-outform",
                            "DER", "-out", keyDer});
    ASSERT_EQ(conv.exitCode, 0) << conv.err;
    std::string tokenLabel = label.empty() ? label_ : label;
    auto r = tool({"--token-label", tokenLabel, "--login", "--pin", pin_, "--write-object", keyDer,
                   "--type", "privkey", "--id", idHex, "--label", "key-" + idHex, "--usage-sign"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    importCertificate(id.certDer, idHex, tokenLabel);
}

void SoftHsmToken::importCertificate(const std::string& derPath, const std::string& idHex,
                                     const std::string& label) {
    auto r = tool({"--token-label", label.empty() ? label_ : label, "--login", "--pin", pin_,
                   "--write-object", derPath, "--type", "cert", "--id", idHex, "--label",
                   "cert-" + idHex});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace quilla::test
