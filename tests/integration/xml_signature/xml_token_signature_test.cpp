// The e-invoice and tax-declaration signatures made on a SoftHSM token through
// the token router's TokenSigner, checked by xmlsec1.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>

#include "bridges/esigner/xml.hpp"
#include "service/vietinvoice_signer.hpp"
#include "support/codec.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/reader.hpp"
#include "token/signers.hpp"

namespace quilla {
namespace {

TEST(XmlTokenSignature, EInvoiceAndTaxDeclarationSignedOnTheToken) {
    test::TempDir home, files;
    ::setenv("HOME", home.path().c_str(), 1);
    test::SoftHsmToken token;
    for (const char* digest : {"sha256", "sha1"}) {
        SCOPED_TRACE(digest);
        test::IdentityOptions options;
        options.digest = digest;
        auto identity = test::makeIdentity(files.path(), digest, options);
        std::string idHex = std::string(digest) == "sha1" ? "c1" : "c2";
        token.importIdentity(identity, idHex);
        token.activate();
        auto reader =
            newTokenReaderFromPaths({test::kSoftHsmModule}, test::stretchedTokenTimings());
        ASSERT_TRUE(reader) << reader.error().text();
        auto tokens = (*reader)->ScanTokens();
        ASSERT_TRUE(tokens && !tokens->empty());
        FILE* f = std::fopen(identity.certPem.c_str(), "r");
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
        std::fclose(f);
        auto certID = hexDecode(idHex);
        ASSERT_TRUE(certID);
        TokenSigner signer(*reader, (*tokens)[0].SlotID, token.pin(), *certID, cert.get());

        auto old = std::filesystem::current_path();
        std::filesystem::current_path(files.path());
        auto invoice = SignVietInvoiceXML(
            "<HDon><DLHDon Id=\"_7\"><Ten>A</Ten></DLHDon><DSCKS><NBan/></DSCKS></HDon>", "7",
            "/HDon/DSCKS/NBan", signer, cert.get());
        std::filesystem::current_path(old);
        ASSERT_TRUE(invoice) << invoice.error().text();
        auto declaration = signESignerXML("<T><F><A>1</A></F></T>", "/T/F", cert.get(), signer,
                                          std::chrono::system_clock::now());
        ASSERT_TRUE(declaration) << declaration.error().text();

        const std::pair<std::string, std::vector<std::string>> documents[] = {
            {*invoice, {"--id-attr:Id", "DLHDon"}}, {*declaration, {}}};
        for (const auto& [xml, extra] : documents) {
            test::writeFile(files.file("signed.xml"), xml);
            std::vector<std::string> argv{"xmlsec1", "--verify", "--pubkey-cert-pem",
                                          identity.certPem};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(files.file("signed.xml"));
            auto r = test::runCommand(argv);
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
}

}  // namespace
}  // namespace quilla
