#include "integrity.hpp"

#include <map>
#include <set>
#include <tuple>

#include "cms.hpp"
#include "pdf_reader.hpp"

namespace quilla::pdfsign {

namespace {

// The new signature of an update that is not signed yet.
struct Placeholder {
    int64_t contentsAt;
    std::span<const uint8_t> certificate;
};

bool isPlaceholder(const Placeholder* p, const ByteRange& r) {
    return p != nullptr && r.b == p->contentsAt;
}

// Parses and verifies CMS signatures over byte ranges of one document; each
// distinct Contents value is parsed once, each distinct pair of range and
// Contents verified once.
class Verifier {
  public:
    // With `hashed`, a range that begins with the hashed prefix of `data` is
    // hashed from the prefix's state on.
    explicit Verifier(const Pieces& data, const HashedPrefix* hashed = nullptr)
        : data_(data), hashed_(hashed) {}

    const Pieces& data() const { return data_; }

    // The Contents value parsed as CMS, once per distinct value; the
    // structure stays owned by the verifier.
    Result<CMS_ContentInfo*> parse(const std::string& contents) {
        auto it = parsed_.find(contents);
        if (it == parsed_.end()) {
            it = parsed_.emplace(contents, parseCms(asBytes(contents))).first;
        }
        if (!it->second) {
            return fail(it->second.error());
        }
        return it->second->get();
    }

    // Over the bytes 0 to b - 1, then `length` bytes from c.
    Status verify(CMS_ContentInfo* cms, const std::string& contents, const ByteRange& r,
                  size_t length) {
        auto key = std::make_tuple(r.b, r.c, length, contents);
        if (auto it = done_.find(key); it != done_.end()) {
            return it->second;
        }
        Pieces content = data_.slice(0, static_cast<size_t>(r.b))
                             .then(data_.slice(static_cast<size_t>(r.c), length));
        Status result = hashed_ != nullptr && hashed_->begins(content)
                            ? verifyDetached(cms, content, *hashed_)
                            : verifyDetached(cms, content);
        done_.emplace(std::move(key), result);
        return result;
    }

  private:
    const Pieces& data_;
    const HashedPrefix* hashed_;
    std::map<std::string, Result<CmsPtr>> parsed_;
    std::map<std::tuple<int64_t, int64_t, size_t, std::string>, Status> done_;
};

Status verifyNewestIn(PdfDocument& doc, Verifier& verifier, std::span<const uint8_t> certificate,
                      const Placeholder* placeholder) {
    const Pieces& data = verifier.data();
    const auto len = static_cast<int64_t>(data.size());
    int matches = 0;
    // A signature that counts has a byte range: only objects that may hold
    // one are read.
    for (const auto& og : doc.objectsWithEntry("ByteRange")) {
        QPDFObjectHandle obj = doc.qpdf().getObject(og);
        if (!hasType(obj, "/Sig")) {
            continue;
        }
        auto range = byteRangeOf(obj);
        if (!range || !rangeReachesEnd(*range, len)) {
            continue;  // an earlier revision's signature, or no usable range
        }
        const auto b = static_cast<size_t>(range->b), c = static_cast<size_t>(range->c);
        if (data[b] != '<' || data[c - 1] != '>') {
            return fail("invalid PDF Contents gap");
        }
        if (isPlaceholder(placeholder, *range)) {
            ++matches;
            continue;
        }
        QPDFObjectHandle contents = obj.getKey("/Contents");
        std::string value = contents.isString() ? contents.getStringValue() : std::string();
        auto cms = verifier.parse(value);
        if (!cms) {
            return fail(cms.error());
        }
        X509* signer = soleSignerCertificate(*cms);
        if (!signer) {
            continue;
        }
        Bytes der = certificateDer(signer);
        if (!std::equal(der.begin(), der.end(), certificate.begin(), certificate.end())) {
            continue;
        }
        auto ok = verifier.verify(*cms, value, *range, data.size() - c);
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

// Before signing, only the placeholder is taken as valid; the others are read
// as they will be, but not verified, as their outcome cannot change the check.
SignerRecord checkSignature(Verifier& verifier, QPDFObjectHandle sig,
                            const Placeholder* placeholder) {
    SignerRecord rec;
    auto range = byteRangeOf(sig);
    if (!range || !rangeFits(*range, static_cast<int64_t>(verifier.data().size()))) {
        rec.problem = "unusable byte range";
        return rec;
    }
    if (isPlaceholder(placeholder, *range)) {
        rec.valid = true;
        rec.certificate.assign(placeholder->certificate.begin(), placeholder->certificate.end());
        return rec;
    }
    QPDFObjectHandle contents = sig.getKey("/Contents");
    std::string value = contents.isString() ? contents.getStringValue() : std::string();
    auto cms = verifier.parse(value);
    if (!cms) {
        rec.problem = cms.error().text();
        return rec;
    }
    X509* signer = soleSignerCertificate(*cms);
    if (!signer) {
        rec.problem = "no single identified signer";
        return rec;
    }
    if (placeholder != nullptr) {
        rec.problem = "not verified before signing";
        return rec;
    }
    rec.certificate = certificateDer(signer);
    auto ok = verifier.verify(*cms, value, *range, static_cast<size_t>(range->d));
    rec.valid = ok.has_value();
    if (!ok) {
        rec.problem = ok.error().text();
    }
    return rec;
}

void collectFields(Verifier& verifier, QPDFObjectHandle field, bool inheritedSig,
                   std::set<QPDFObjGen>& seen, std::vector<SignerRecord>& out, int depth,
                   const Placeholder* placeholder) {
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
        out.push_back(checkSignature(verifier, value, placeholder));
    }
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray()) {
        for (int i = 0; i < kids.getArrayNItems(); ++i) {
            collectFields(verifier, kids.getArrayItem(i), isSig, seen, out, depth + 1, placeholder);
        }
    }
}

std::vector<SignerRecord> documentRecords(PdfDocument& doc, Verifier& verifier,
                                          const Placeholder* placeholder) {
    std::vector<SignerRecord> out;
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle fields = doc.trailer().getKey("/Root").getKey("/AcroForm");
    fields = fields.isDictionary() ? fields.getKey("/Fields") : QPDFObjectHandle::newNull();
    if (fields.isArray()) {
        for (int i = 0; i < fields.getArrayNItems(); ++i) {
            collectFields(verifier, fields.getArrayItem(i), false, seen, out, 0, placeholder);
        }
    }
    return out;
}

}  // namespace

Status verifyNewest(const Pieces& data, std::span<const uint8_t> certificate) {
    try {
        auto doc = PdfDocument::open(data);
        if (!doc) {
            return fail(doc.error());
        }
        Verifier verifier(data);
        return verifyNewestIn(**doc, verifier, certificate, nullptr);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::vector<SignerRecord>> verifyDocument(const Pieces& data) {
    try {
        auto doc = PdfDocument::open(data);
        if (!doc) {
            return fail(doc.error());
        }
        Verifier verifier(data);
        return documentRecords(**doc, verifier, nullptr);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Status checkOutput(const Pieces& data, std::span<const uint8_t> certificate,
                   std::optional<size_t> placeholderAt, const HashedPrefix* hashed) {
    std::optional<Placeholder> p;
    if (placeholderAt) {
        p = Placeholder{static_cast<int64_t>(*placeholderAt), certificate};
    }
    const Placeholder* placeholder = p ? &*p : nullptr;
    Verifier verifier(data, hashed);
    std::unique_ptr<PdfDocument> doc;
    try {
        auto opened = PdfDocument::open(data);
        if (!opened) {
            return fail(opened.error());
        }
        doc = std::move(*opened);
        if (auto s = verifyNewestIn(*doc, verifier, certificate, placeholder); !s) {
            return s;
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::vector<SignerRecord> records;
    try {
        records = documentRecords(*doc, verifier, placeholder);
    } catch (const std::exception& e) {
        return failWrap("PDF verification: %w", Error(e.what()));
    }
    for (const auto& r : records) {
        if (r.valid && std::equal(r.certificate.begin(), r.certificate.end(), certificate.begin(),
                                  certificate.end())) {
            return {};
        }
    }
    return fail("output PDF signature did not verify");
}

}  // namespace quilla::pdfsign
