#include "integrity.hpp"

#include <set>

#include "cms.hpp"
#include "pdf_reader.hpp"

namespace quilla::pdfsign {

namespace {

std::span<const uint8_t> stringBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Status verifyNewestIn(std::span<const uint8_t> data, std::span<const uint8_t> certificate) {
    auto doc = PdfDocument::open(data);
    if (!doc) {
        return fail(doc.error());
    }
    const auto len = static_cast<int64_t>(data.size());
    int matches = 0;
    for (const auto& og : (*doc)->objects()) {
        QPDFObjectHandle obj = (*doc)->qpdf().getObject(og);
        if (!hasType(obj, "/Sig")) {
            continue;
        }
        QPDFObjectHandle br = obj.getKey("/ByteRange");
        if (!br.isArray() || br.getArrayNItems() != 4) {
            continue;
        }
        int64_t a = intOrZero(br.getArrayItem(0)), b = intOrZero(br.getArrayItem(1)),
                c = intOrZero(br.getArrayItem(2)), d = intOrZero(br.getArrayItem(3));
        if (!(a == 0 && 0 < b && b < c && c <= len && d >= 0 && c + d == len)) {
            continue;  // an earlier revision's signature, or no usable range
        }
        if (data[static_cast<size_t>(b)] != '<' || data[static_cast<size_t>(c - 1)] != '>') {
            return fail("invalid PDF Contents gap");
        }
        QPDFObjectHandle contents = obj.getKey("/Contents");
        std::string value = contents.isString() ? contents.getStringValue() : std::string();
        auto cms = parseCms(stringBytes(value));
        if (!cms) {
            return fail(cms.error());
        }
        X509* signer = soleSignerCertificate(cms->get());
        if (!signer) {
            continue;
        }
        Bytes der = certificateDer(signer);
        if (!std::equal(der.begin(), der.end(), certificate.begin(), certificate.end())) {
            continue;
        }
        auto ok = verifyDetached(cms->get(), data.subspan(0, static_cast<size_t>(b)),
                                 data.subspan(static_cast<size_t>(c)));
        if (!ok) {
            return failWrap("new PDF signature: %w", ok.error());
        }
        ++matches;
    }
    if (matches != 1) {
        return fail(strformat(
            "expected exactly one valid new signature covering entire PDF, got %d", matches));
    }
    return {};
}

SignerRecord checkSignature(std::span<const uint8_t> data, QPDFObjectHandle sig) {
    SignerRecord rec;
    const auto len = static_cast<int64_t>(data.size());
    QPDFObjectHandle br = sig.getKey("/ByteRange");
    if (!br.isArray() || br.getArrayNItems() != 4) {
        rec.problem = "unusable byte range";
        return rec;
    }
    int64_t a = intOrZero(br.getArrayItem(0)), b = intOrZero(br.getArrayItem(1)),
            c = intOrZero(br.getArrayItem(2)), d = intOrZero(br.getArrayItem(3));
    if (!(a == 0 && 1 <= b && b < c && c <= len && d >= 0 && c + d <= len)) {
        rec.problem = "unusable byte range";
        return rec;
    }
    QPDFObjectHandle contents = sig.getKey("/Contents");
    std::string value = contents.isString() ? contents.getStringValue() : std::string();
    auto cms = parseCms(stringBytes(value));
    if (!cms) {
        rec.problem = cms.error().text();
        return rec;
    }
    X509* signer = soleSignerCertificate(cms->get());
    if (!signer) {
        rec.problem = "no single identified signer";
        return rec;
    }
    rec.certificate = certificateDer(signer);
    auto ok = verifyDetached(cms->get(), data.subspan(0, static_cast<size_t>(b)),
                             data.subspan(static_cast<size_t>(c), static_cast<size_t>(d)));
    rec.valid = ok.has_value();
    if (!ok) {
        rec.problem = ok.error().text();
    }
    return rec;
}

void collectFields(std::span<const uint8_t> data, QPDFObjectHandle field, bool inheritedSig,
                   std::set<QPDFObjGen>& seen, std::vector<SignerRecord>& out, int depth) {
    if (!field.isDictionary() || depth > 32) {
        return;
    }
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) {
        return;
    }
    QPDFObjectHandle ft = field.getKey("/FT");
    bool isSig = ft.isName() ? ft.getName() == "/Sig" : inheritedSig;
    QPDFObjectHandle value = field.getKey("/V");
    if (isSig && value.isDictionary()) {
        out.push_back(checkSignature(data, value));
    }
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray()) {
        for (int i = 0; i < kids.getArrayNItems(); ++i) {
            collectFields(data, kids.getArrayItem(i), isSig, seen, out, depth + 1);
        }
    }
}

}  // namespace

Status verifyNewest(std::span<const uint8_t> data, std::span<const uint8_t> certificate) {
    try {
        return verifyNewestIn(data, certificate);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::vector<SignerRecord>> verifyDocument(std::span<const uint8_t> data) {
    try {
        auto doc = PdfDocument::open(data);
        if (!doc) {
            return fail(doc.error());
        }
        std::vector<SignerRecord> out;
        std::set<QPDFObjGen> seen;
        QPDFObjectHandle fields = (*doc)->trailer().getKey("/Root").getKey("/AcroForm");
        fields = fields.isDictionary() ? fields.getKey("/Fields") : QPDFObjectHandle::newNull();
        if (fields.isArray()) {
            for (int i = 0; i < fields.getArrayNItems(); ++i) {
                collectFields(data, fields.getArrayItem(i), false, seen, out, 0);
            }
        }
        return out;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace quilla::pdfsign
