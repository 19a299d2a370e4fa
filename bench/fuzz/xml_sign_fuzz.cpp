// libFuzzer target for the signing half of the XML code. The first line of an
// input is the sign path of a tax declaration and, after its last slash, the
// Id of an e-invoice's data (without the leading underscore); the rest is the
// document. The document is signed as a tax declaration and as an e-invoice
// with a key of this process, and a signature is put into it by the
// e-invoice's text search; the file-signing route's XML kind checks and signs
// it as an uploaded file.
#include <chrono>
#include <string>
#include <string_view>

#include "bridges/esigner/xml.hpp"
#include "fuzz_identity.hpp"
#include "service/vietinvoice_signer.hpp"
#include "service/xml/file_signature.hpp"
#include "support/digest.hpp"

using namespace quilla;

namespace {

class KeySigner : public InvoiceSigner {
  public:
    EVP_PKEY* Public() const override { return X509_get0_pubkey(fuzz::identity().cert); }
    X509* Certificate() const override { return fuzz::identity().cert; }
    Result<Bytes> Sign(const Bytes& digest) override {
        return fuzz::signDigest(digest.data(), digest.size());
    }
    Result<Bytes> SignRawData(const Bytes& data) override {
        Bytes digest = sha256(std::span<const uint8_t>(data));
        return fuzz::signDigest(digest.data(), digest.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t newline = in.find('\n');
    if (newline == std::string_view::npos) {
        return 0;
    }
    std::string_view path = in.substr(0, newline), document = in.substr(newline + 1);
    std::string_view id = path.substr(path.rfind('/') + 1);
    KeySigner signer;
    auto now = std::chrono::system_clock::now();
    (void)signESignerXML(document, path, signer.Certificate(), signer, now);
    (void)SignVietInvoiceXML(document, id, "/HDon/DSCKS/NBan", signer, signer.Certificate());
    (void)insertSignatureIntoXML(document, path, "<Signature/>");
    if (auto prepared = prepareXmlFile(document)) {
        (void)signXmlFile(document, *prepared, signer, signer.Certificate());
    }
    return 0;
}
