// The e-invoice signature on a 2 MiB invoice: canonical form, digests and an
// RSA signature with a software key through SignVietInvoiceXML, the code the
// agent runs. bench/xml_signature.sh times it against xmlsec1 --sign.
//   xml_signature_bench make <invoice.xml> <xmlsec-template.xml>
//   xml_signature_bench sign <key.pem> <cert.pem> <invoice.xml> <signed.xml>
#include <cstdio>
#include <string>

#include "service/vietinvoice_signer.hpp"
#include "support/files.hpp"
#include "support/helpers.hpp"
#include "support/software_signer.hpp"

namespace {

constexpr size_t kTargetBytes = 2 * 1024 * 1024;

std::string invoice(const std::string& seller) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HDon><DLHDon Id=\"_BENCH\"><TTChung>"
        "<PBan>2.0.1</PBan><THDon>H\xC3\xB3\x61 \xC4\x91\xC6\xA1n GTGT</THDon></TTChung>"
        "<NDHDon><DSHHDVu>\n";
    std::string tail =
        "</DSHHDVu></NDHDon></DLHDon><DSCKS><NBan>" + seller + "</NBan><NMua /></DSCKS></HDon>\n";
    for (int i = 1; doc.size() + tail.size() < kTargetBytes; ++i) {
        std::string n = std::to_string(i);
        doc += "  <HHDVu TChat=\"1\"><STT>" + n + "</STT><MHHDVu>SP-" + n +
               "</MHHDVu><THHDVu>B\xC3\xBAt bi &amp; v\xE1\xBB\x9F h\xE1\xBB\x8D\x63 sinh " + n +
               "</THHDVu><DVTinh>C\xC3\xA1i</DVTinh><SLuong>10</SLuong><DGia>5000</DGia>"
               "<ThTien>50000</ThTien><TSuat>10%</TSuat></HHDVu>\n";
    }
    return doc + tail;
}

const char* kTemplate =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<Reference URI=\"#_BENCH\"><Transforms>"
    "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
    "</Transforms><DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
    "<DigestValue/></Reference></SignedInfo><SignatureValue/><KeyInfo><X509Data>"
    "<X509Certificate/></X509Data></KeyInfo></Signature>";

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) {
        quilla::test::writeFile(argv[2], invoice(""));
        quilla::test::writeFile(argv[3], invoice(kTemplate));
        return 0;
    }
    if (mode == "sign" && argc == 6) {
        auto doc = quilla::readFileLimited(argv[4], 64 * 1024 * 1024);
        if (!doc) {
            std::fprintf(stderr, "%s\n", doc.error().what());
            return 1;
        }
        quilla::test::SoftwareSigner signer(argv[2], argv[3]);
        auto signedXml = quilla::SignVietInvoiceXML(*doc, "BENCH", "/HDon/DSCKS/NBan", signer,
                                                    signer.Certificate());
        if (!signedXml) {
            std::fprintf(stderr, "%s\n", signedXml.error().what());
            return 1;
        }
        quilla::test::writeFile(argv[5], *signedXml);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: xml_signature_bench make <invoice.xml> <template.xml>\n"
                 "       xml_signature_bench sign <key.pem> <cert.pem> <invoice.xml> <out.xml>\n");
    return 2;
}
