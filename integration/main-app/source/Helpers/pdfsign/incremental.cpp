#include "incremental.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "appearance.hpp"
#include "cms.hpp"
#include "integrity.hpp"
#include "pdf_syntax.hpp"
#include "support/codec.hpp"

namespace quilla::pdfsign {

namespace {

constexpr size_t kByteRangeWidth = 40;  // "0 b c d" padded with blanks

// The highest object number a PDF may use (ISO 32000-1, Annex C).
constexpr int64_t kMaxObjectNumber = 8388607;

std::string ref(int number, int generation = 0) {
    return strformat("%d %d R", number, generation);
}

std::string ref(QPDFObjGen og) {
    return ref(og.getObj(), og.getGen());
}

std::string nameToken(const std::string& key) {
    return QPDFObjectHandle::newName(key).unparse();
}

// The entries of a dictionary except `skip`, unparsed as " /Key value".
std::string entriesExcept(QPDFObjectHandle dict, std::initializer_list<const char*> skip) {
    std::string out;
    for (const auto& key : dict.getKeys()) {
        bool skipped = false;
        for (const char* s : skip) {
            skipped = skipped || key == s;
        }
        if (skipped) {
            continue;
        }
        QPDFObjectHandle value = dict.getKey(key);
        if (value.isNull()) {
            continue;
        }
        out += " " + nameToken(key) + " " + value.unparse();
    }
    return out;
}

// The items of an array (direct or referenced), unparsed and blank-separated.
std::string arrayItems(QPDFObjectHandle array) {
    std::string out;
    if (!array.isArray()) {
        return out;
    }
    for (int i = 0; i < array.getArrayNItems(); ++i) {
        out += array.getArrayItem(i).unparse() + " ";
    }
    return out;
}

// A new field name: "Signature<n>" that no top-level field uses yet.
std::string freeFieldName(QPDFObjectHandle fields) {
    std::set<std::string> used;
    if (fields.isArray()) {
        for (int i = 0; i < fields.getArrayNItems(); ++i) {
            QPDFObjectHandle f = fields.getArrayItem(i);
            if (f.isDictionary() && f.getKey("/T").isString()) {
                used.insert(f.getKey("/T").getUTF8Value());
            }
        }
    }
    for (int n = 1;; ++n) {
        std::string name = strformat("Signature%d", n);
        if (!used.contains(name)) {
            return name;
        }
    }
}

// The update laid out after the input; offsets count from the start of the
// input.
struct Layout {
    std::string update;        // the line feed after the input, then the update
    size_t contentsStart = 0;  // offset of '<'
    size_t contentsEnd = 0;    // offset just after '>'
    size_t byteRangeAt = 0;    // offset of the padded ByteRange numbers
};

class UpdateWriter {
  public:
    UpdateWriter(std::span<const uint8_t> input, size_t base) : input_(input), base_(base) {}

    void object(QPDFObjGen og, std::string_view body) {
        offsets_.emplace_back(og, base_ + text_.size());
        text_ += strformat("%d %d obj\n", og.getObj(), og.getGen());
        text_ += body;
        text_ += "\nendobj\n";
    }
    void object(int number, std::string_view body) { object(QPDFObjGen(number, 0), body); }

    std::string& text() { return text_; }
    size_t offset() const { return base_ + text_.size(); }
    std::vector<std::pair<QPDFObjGen, size_t>>& offsets() { return offsets_; }

  private:
    std::span<const uint8_t> input_;
    size_t base_;
    std::string text_;
    std::vector<std::pair<QPDFObjGen, size_t>> offsets_;
};

// Subsections of consecutive object numbers: (first, count) pairs.
std::vector<std::pair<int, int>> subsections(const std::vector<std::pair<QPDFObjGen, size_t>>& e) {
    std::vector<std::pair<int, int>> out;
    for (const auto& [og, off] : e) {
        if (!out.empty() && out.back().first + out.back().second == og.getObj()) {
            ++out.back().second;
        } else {
            out.emplace_back(og.getObj(), 1);
        }
    }
    return out;
}

Result<Layout> layOut(std::span<const uint8_t> input, PdfDocument& doc, QPDFObjectHandle page,
                      const SignatureSettings& s, size_t reserve) {
    auto xref = lastXref(input);
    if (!xref) {
        return fail(xref.error());
    }
    QPDFObjectHandle trailer = doc.trailer();
    QPDFObjectHandle root = trailer.getKey("/Root");
    if (!root.isIndirect() || !root.isDictionary()) {
        return fail("the document catalog is not an indirect dictionary");
    }
    // New objects are numbered from the trailer's /Size, or from above the
    // highest number in use when that is larger. A /Size beyond the numbers a
    // PDF may use is not believed, as readers refuse objects numbered there.
    const int64_t size = intOrZero(trailer.getKey("/Size"));
    const int64_t highest = doc.highestObjectNumber();
    if (highest >= kMaxObjectNumber) {
        return fail("no object numbers are left for the signature");
    }
    int next = static_cast<int>(std::max(highest + 1, size <= kMaxObjectNumber ? size : 0));

    // Each object the update rewrites appears once in its cross-reference section.
    QPDFObjectHandle acro = root.getKey("/AcroForm");
    if (page.getObjGen() == root.getObjGen() ||
        (acro.isIndirect() &&
         (acro.getObjGen() == page.getObjGen() || acro.getObjGen() == root.getObjGen()))) {
        return fail("the catalog, the signed page and the form must be separate objects");
    }

    const size_t base = input.size() + 1;  // the line feed after the input
    UpdateWriter w(input, base);
    Layout layout;

    const int sigNum = next++;
    const int fieldNum = next++;
    const bool acroIndirect = acro.isDictionary() && acro.isIndirect();
    const bool acroDirect = acro.isDictionary() && !acro.isIndirect();
    const int acroNum = acro.isDictionary() ? 0 : next++;

    // The signature dictionary, entries in this order.
    std::string sig = "<</Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached";
    sig += strformat(" /Prop_Build <</App <</Name /%s>>>>", kSigningApp);
    sig += " /ByteRange [";
    size_t byteRangeInSig = sig.size();
    sig += std::string(kByteRangeWidth, ' ') + "]";
    sig += " /Contents ";
    size_t contentsInSig = sig.size();
    sig += "<" + std::string(2 * reserve, '0') + ">";
    sig += " /Reference [<</Type /SigRef /TransformMethod /FieldMDP /TransformParams";
    sig += " <</Type /TransformParams /Action /All /V /1.2>> /Data " + ref(root.getObjGen());
    sig += " /DigestMethod /SHA256>>]";
    if (!s.name.empty()) {
        sig += " /Name " + pdfTextString(s.name);
    }
    if (!s.location.empty()) {
        sig += " /Location " + pdfTextString(s.location);
    }
    sig += " /Reason " + pdfTextString(s.reason);
    sig += " /M " + pdfDate(s.signingTime) + ">>";
    size_t sigBodyAt = w.offset() + strformat("%d 0 obj\n", sigNum).size();
    w.object(sigNum, sig);
    layout.byteRangeAt = sigBodyAt + byteRangeInSig;
    layout.contentsStart = sigBodyAt + contentsInSig;
    layout.contentsEnd = layout.contentsStart + 2 * reserve + 2;

    // The appearance, when visible.
    AppearanceObjects ap;
    if (s.visible) {
        auto built = buildAppearance(s.urx - s.llx, s.ury - s.lly, s.name, s.image, next);
        if (!built) {
            return fail(built.error());
        }
        ap = std::move(*built);
        next += static_cast<int>(ap.objects.size());
    }

    // The signature field, merged with its widget annotation.
    QPDFObjectHandle fields =
        acro.isDictionary() ? acro.getKey("/Fields") : QPDFObjectHandle::newNull();
    std::string field = "<</Type /Annot /Subtype /Widget /FT /Sig /T " +
                        pdfTextString(freeFieldName(fields)) + " /V " + ref(sigNum) + " /F 132";
    if (s.visible) {
        field += " /Rect [" + pdfNumber(s.llx) + " " + pdfNumber(s.lly) + " " + pdfNumber(s.urx) +
                 " " + pdfNumber(s.ury) + "]";
        field += " /AP <</N " + ref(ap.form) + ">>";
    } else {
        field += " /Rect [0 0 0 0]";
    }
    field += " /P " + ref(page.getObjGen()) + ">>";
    w.object(fieldNum, field);

    // The interactive form with the new field and SigFlags 3 (signatures
    // exist, append only).
    std::string acroDict =
        "<<" +
        (acro.isDictionary() ? entriesExcept(acro, {"/Fields", "/SigFlags"}) : std::string()) +
        " /Fields [" + arrayItems(fields) + ref(fieldNum) + "] /SigFlags 3>>";
    if (acroIndirect) {
        w.object(acro.getObjGen(), acroDict);
    } else if (!acroDirect) {
        w.object(acroNum, acroDict);
    }

    for (const auto& o : ap.objects) {
        w.object(o.number, o.body);
    }

    // The page with the widget among its annotations.
    std::string pageDict = "<<" + entriesExcept(page, {"/Annots"}) + " /Annots [" +
                           arrayItems(page.getKey("/Annots")) + ref(fieldNum) + "]>>";
    w.object(page.getObjGen(), pageDict);

    // The catalog pointing at the form.
    std::string catalog = "<<" + entriesExcept(root, {"/AcroForm"}) + " /AcroForm " +
                          (acroDirect     ? acroDict
                           : acroIndirect ? ref(acro.getObjGen())
                                          : ref(acroNum)) +
                          ">>";
    w.object(root.getObjGen(), catalog);

    // The new cross-reference section, in the form of the previous one.
    std::string trailerEntries = " /Root " + ref(root.getObjGen());
    if (QPDFObjectHandle info = trailer.getKey("/Info"); info.isIndirect()) {
        trailerEntries += " /Info " + info.unparse();
    }
    if (QPDFObjectHandle id = trailer.getKey("/ID"); id.isArray()) {
        trailerEntries += " /ID " + id.unparse();
    }
    trailerEntries += strformat(" /Prev %llu", static_cast<unsigned long long>(xref->offset));
    auto& entries = w.offsets();
    size_t xrefAt;
    if (xref->stream) {
        const int xrefNum = next++;
        xrefAt = w.offset();
        entries.emplace_back(QPDFObjGen(xrefNum, 0), xrefAt);
        std::sort(entries.begin(), entries.end());
        std::string data;
        for (const auto& [og, off] : entries) {
            uint8_t row[7] = {1,
                              static_cast<uint8_t>(off >> 24),
                              static_cast<uint8_t>(off >> 16),
                              static_cast<uint8_t>(off >> 8),
                              static_cast<uint8_t>(off),
                              static_cast<uint8_t>(og.getGen() >> 8),
                              static_cast<uint8_t>(og.getGen())};
            data.append(reinterpret_cast<const char*>(row), sizeof row);
        }
        std::string index;
        for (const auto& [first, count] : subsections(entries)) {
            index += strformat("%s%d %d", index.empty() ? "" : " ", first, count);
        }
        w.object(xrefNum, streamObject(strformat("/Type /XRef /Size %d /Index [%s] /W [1 4 2]",
                                                 next, index.c_str()) +
                                           trailerEntries,
                                       data));
    } else {
        std::sort(entries.begin(), entries.end());
        xrefAt = w.offset();
        std::string& t = w.text();
        t += "xref\n";
        size_t i = 0;
        for (const auto& [first, count] : subsections(entries)) {
            t += strformat("%d %d\n", first, count);
            for (int k = 0; k < count; ++k, ++i) {
                t += strformat("%010llu %05d n\r\n",
                               static_cast<unsigned long long>(entries[i].second),
                               entries[i].first.getGen());
            }
        }
        t += strformat("trailer\n<</Size %d", next) + trailerEntries + ">>\n";
    }
    w.text() += strformat("startxref\n%zu\n%%%%EOF\n", xrefAt);
    if (next - 1 > kMaxObjectNumber) {
        return fail("no object numbers are left for the signature");
    }

    layout.update = "\n" + std::move(w.text());
    return layout;
}

}  // namespace

Result<std::string> signIncremental(std::span<const uint8_t> input, const HashedPrefix& inputHash,
                                    PdfDocument& doc, X509* cert, const SignatureSettings& settings,
                                    DigestSigner& signer) {
    auto page = doc.page(settings.page);
    if (!page) {
        return fail(page.error());
    }
    const Bytes certDer = certificateDer(cert);
    size_t reserve = estimateSignedDataSize(cert) + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto layout = layOut(input, doc, *page, settings, reserve);
        if (!layout) {
            return fail(layout.error());
        }
        // The output is the input followed by the update; only the update is
        // written to.
        std::string& update = layout->update;
        const size_t base = input.size();
        const Pieces out{input, asBytes(update)};
        const size_t b = layout->contentsStart, c = layout->contentsEnd;
        std::string range = strformat("0 %zu %zu %zu", b, c, out.size() - c);
        std::memcpy(update.data() + (layout->byteRangeAt - base), range.data(), range.size());

        // Whatever in the input would fail the output checks fails them now,
        // before the signer is asked for anything.
        if (auto s = checkOutput(out, certDer, b); !s) {
            return fail(s.error());
        }
        // The input is hashed once for every attempt and for the output check.
        Bytes digest = inputHash.begins(out) && inputHash.size() == base
                           ? inputHash.digestWith(out.slice(base, b - base).then(out.slice(c)))
                           : sha256Of({out.slice(0, b), out.slice(c)});
        auto cms = buildSignedData(cert, digest, settings.signingTime, signer);
        if (!cms) {
            return failWrap("failed to sign PDF: %w", cms.error());
        }
        if (cms->size() > reserve) {
            reserve = cms->size() + 1024;  // start over with more room
            continue;
        }
        std::string hex = hexUpper(*cms);
        std::memcpy(update.data() + (b + 1 - base), hex.data(), hex.size());
        return std::move(update);
    }
    return fail("failed to sign PDF: the signature does not fit its reserved space");
}

}  // namespace quilla::pdfsign
