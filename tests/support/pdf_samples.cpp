#include "pdf_samples.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/strings.hpp"

namespace quilla::test {

namespace {

std::string build(const SamplePdf& o, size_t filler) {
    // 1 catalog, 2 pages, 3 content, 4 font, [5 form, 6 field], pages after.
    const int firstPage = o.acroForm ? 7 : 5;
    std::vector<std::string> objs;
    objs.push_back(o.acroForm ? "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>"
                              : "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < o.pages; ++i) {
        kids += strformat("%d 0 R ", firstPage + i);
    }
    objs.push_back(strformat("<< /Type /Pages /Kids [%s] /Count %s >>", kids.c_str(),
                             o.integerCount ? std::to_string(o.pages).c_str() : "1.0"));
    std::string content = "BT /F1 24 Tf 72 720 Td (Sample document) Tj ET\n";
    if (filler > 0) {
        std::string line = "% " + std::string(77, 'x') + "\n";
        while (filler >= line.size()) {
            content += line;
            filler -= line.size();
        }
        content += std::string(filler, ' ');
    }
    objs.push_back(strformat("<< /Length %zu >>\nstream\n", content.size()) + content +
                   "\nendstream");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    if (o.acroForm) {
        objs.push_back("<< /Fields [6 0 R] /DA (/Helv 0 Tf 0 g) >>");
        objs.push_back(
            strformat("<< /FT /Tx /T (Name) /V (Existing) /Type /Annot /Subtype /Widget "
                      "/Rect [72 600 272 620] /P %d 0 R >>",
                      firstPage));
    }
    for (int i = 0; i < o.pages; ++i) {
        std::string annots = (o.acroForm && i == 0) ? " /Annots [6 0 R]" : "";
        objs.push_back(
            strformat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                      "/Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >>%s >>",
                      annots.c_str()));
    }
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(out.size());
        out += strformat("%zu 0 obj\n", i + 1) + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += strformat("xref\n0 %zu\n0000000000 65535 f \n", objs.size() + 1);
    for (size_t off : offsets) {
        out += strformat("%010zu 00000 n \n", off);
    }
    out += strformat(
        "trailer\n<< /Size %lld /Root 1 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
        "<0123456789ABCDEF0123456789ABCDEF>] >>\nstartxref\n%zu\n%%%%EOF\n",
        o.trailerSize.value_or(static_cast<long long>(objs.size() + 1)), xref);
    return out;
}

// Pixels no compressor can shrink, the same on every run (splitmix64).
std::string noise(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<size_t>(8, n - i));
    }
    return out;
}

std::string streamObject(const std::string& dict, const std::string& data) {
    return "<< " + dict + strformat(" /Length %zu >>\nstream\n", data.size()) + data +
           "\nendstream";
}

// Comment lines of exactly `n` bytes (blanks when too short for one).
std::string filler(size_t n) {
    std::string out;
    const std::string line = "% " + std::string(77, 'x') + "\n";
    while (n >= line.size() + 3) {
        out += line;
        n -= line.size();
    }
    if (n >= 2) {
        out += "%" + std::string(n - 2, 'x') + "\n";
    } else {
        out += std::string(n, ' ');
    }
    return out;
}

// One page's text: lines of text operators up to exactly 8 KiB.
std::string textPage(size_t page) {
    constexpr size_t kPage = 8192;
    std::string out;
    for (int line = 0;; ++line) {
        std::string next = strformat(
            "BT /F1 9 Tf 40 %d Td (Page %zu, line %d: the parties agree to the terms "
            "set out below) Tj ET\n",
            800 - 12 * (line % 64), page, line);
        if (out.size() + next.size() > kPage) {
            break;
        }
        out += next;
    }
    out.append(kPage - out.size(), ' ');
    return out;
}

std::string shaped(PdfShape shape, size_t size, size_t pad) {
    // 1 catalog, 2 page tree, 3 font, then the pages' own objects.
    std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    size_t pages = 0;
    if (shape == PdfShape::Text) {
        pages = std::max<size_t>(1, size / (8192 + 300));
        for (size_t i = 0; i < pages; ++i) {
            const size_t pageNum = objs.size() + 1;
            kids += strformat("%zu 0 R ", pageNum);
            objs.push_back(
                strformat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                          "/Contents %zu 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
                          pageNum + 1));
            objs.push_back(streamObject("", (i == 0 ? filler(pad) : "") + textPage(i + 1)));
        }
    } else {
        constexpr size_t kMiB = 1024 * 1024, kRow = 1024 * 3;  // 1024 RGB pixels a row
        pages = std::max<size_t>(1, (size + kMiB / 2) / kMiB);
        const size_t rows =
            std::max<size_t>(1, (size - std::min(size, 1024 + 600 * pages)) / pages / kRow);
        for (size_t i = 0; i < pages; ++i) {
            const size_t pageNum = objs.size() + 1;
            kids += strformat("%zu 0 R ", pageNum);
            objs.push_back(
                strformat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                          "/Contents %zu 0 R /Resources << /XObject << /Im1 %zu 0 R "
                          ">> >> >>",
                          pageNum + 1, pageNum + 2));
            objs.push_back(
                streamObject("", (i == 0 ? filler(pad) : "") + "q 595 0 0 842 0 0 cm /Im1 Do Q\n"));
            objs.push_back(
                streamObject(strformat("/Type /XObject /Subtype /Image /Width 1024 /Height %zu "
                                       "/ColorSpace /DeviceRGB /BitsPerComponent 8",
                                       rows),
                             noise(rows * kRow, i + 1)));
        }
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + strformat("] /Count %zu >>", pages);
    return buildPdf(objs);
}

}  // namespace

std::string makeShapedPdf(PdfShape shape, size_t exactSize) {
    // The padding changes the digits of a /Length and of startxref; a few
    // rounds settle it.
    size_t pad = 0;
    std::string pdf;
    for (int round = 0; round < 8; ++round) {
        pdf = shaped(shape, exactSize, pad);
        if (pdf.size() == exactSize || pdf.size() > exactSize + pad) {
            break;
        }
        pad = pad + exactSize - pdf.size();
    }
    return pdf;
}

std::string buildPdf(const std::vector<std::string>& objects, const std::string& trailer) {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += strformat("%zu 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += strformat("xref\n0 %zu\n0000000000 65535 f \n", objects.size() + 1);
    for (size_t off : offsets) {
        out += strformat("%010zu 00000 n \n", off);
    }
    out += strformat("trailer\n<< /Size %zu /Root 1 0 R %s>>\nstartxref\n%zu\n%%%%EOF\n",
                     objects.size() + 1, trailer.c_str(), xref);
    return out;
}

std::string makeSamplePdf(const SamplePdf& options) {
    if (options.exactSize == 0) {
        return build(options, 0);
    }
    // The padding changes the digits of /Length and of the offsets; a few
    // rounds settle it.
    size_t filler = 0;
    for (int round = 0; round < 8; ++round) {
        std::string pdf = build(options, filler);
        if (pdf.size() == options.exactSize) {
            return pdf;
        }
        filler = filler + options.exactSize - pdf.size();
    }
    return build(options, filler);
}

}  // namespace quilla::test
