#include "pdf_reader.hpp"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <set>
#include <string_view>

namespace quilla::pdfsign {

Result<std::unique_ptr<PdfDocument>> PdfDocument::open(const Pieces& data) {
    auto doc = std::make_unique<PdfDocument>();
    doc->qpdf_ = std::make_unique<QPDF>();
    try {
        doc->qpdf_->setSuppressWarnings(true);
        doc->qpdf_->setAttemptRecovery(false);
        // No name for the input: qpdf puts it before every message, and the
        // agent puts "PDF: " before the helper's errors itself.
        if (data.parts().size() == 1) {
            auto only = data.parts()[0];
            doc->qpdf_->processMemoryFile("", reinterpret_cast<const char*>(only.data()),
                                          only.size(), nullptr);
        } else {
            doc->qpdf_->processInputSource(piecesInput(data, ""), nullptr);
        }
        // Touch the trailer and the catalog now, so a broken file fails here.
        QPDFObjectHandle root = doc->qpdf_->getRoot();
        if (!root.isDictionary()) {
            return fail("the document catalog is not a dictionary");
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return doc;
}

std::vector<QPDFObjGen> PdfDocument::objects() {
    std::vector<QPDFObjGen> out;
    for (const auto& [og, entry] : qpdf_->getXRefTable()) {
        if (entry.getType() != 0) {
            out.push_back(og);
        }
    }
    return out;
}

int PdfDocument::highestObjectNumber() {
    int highest = 0;
    for (const auto& og : objects()) {
        highest = std::max(highest, og.getObj());
    }
    return highest;
}

int64_t PdfDocument::pageCount() {
    QPDFObjectHandle root = trailer().getKey("/Root");
    if (!root.isDictionary()) {
        return 0;
    }
    QPDFObjectHandle pages = root.getKey("/Pages");
    if (!pages.isDictionary()) {
        return 0;
    }
    return intOrZero(pages.getKey("/Count"));
}

Result<QPDFObjectHandle> PdfDocument::page(int64_t number) {
    QPDFObjectHandle node = trailer().getKey("/Root").getKey("/Pages");
    int64_t remaining = number - 1;
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
            break;
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) {
            break;
        }
        std::optional<QPDFObjectHandle> next;
        for (int i = 0; i < kids.getArrayNItems(); ++i) {
            QPDFObjectHandle kid = kids.getArrayItem(i);
            if (!kid.isDictionary()) {
                continue;
            }
            if (hasType(kid, "/Pages") || kid.hasKey("/Kids")) {
                int64_t count = intOrZero(kid.getKey("/Count"));
                if (remaining < count) {
                    next = kid;
                    break;
                }
                remaining -= count;
                continue;
            }
            if (remaining == 0) {
                if (!kid.isIndirect()) {
                    return fail("invalid PDF page");
                }
                return kid;
            }
            --remaining;
        }
        if (!next) {
            break;
        }
        node = *next;
    }
    return fail("invalid PDF page");
}

Result<XrefInfo> lastXref(std::span<const uint8_t> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    size_t from = text.size() > 1100 ? text.size() - 1100 : 0;
    size_t at = text.rfind("startxref");
    if (at == std::string_view::npos || at < from) {
        return fail("startxref not found");
    }
    size_t p = at + 9;
    while (p < text.size() &&
           std::string_view(" \t\r\n\f", 5).find(text[p]) != std::string_view::npos) {
        ++p;
    }
    uint64_t offset = 0;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 15) {
        offset = offset * 10 + static_cast<uint64_t>(text[p] - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || offset >= text.size()) {
        return fail("invalid startxref");
    }
    size_t q = offset;
    while (q < text.size() &&
           std::string_view(" \t\r\n\f", 5).find(text[q]) != std::string_view::npos) {
        ++q;
    }
    XrefInfo info;
    info.offset = offset;
    info.stream = text.substr(q, 4) != "xref";
    return info;
}

std::optional<ByteRange> byteRangeOf(QPDFObjectHandle sig) {
    QPDFObjectHandle br = sig.getKey("/ByteRange");
    if (!br.isArray() || br.getArrayNItems() != 4) {
        return std::nullopt;
    }
    return ByteRange{intOrZero(br.getArrayItem(0)), intOrZero(br.getArrayItem(1)),
                     intOrZero(br.getArrayItem(2)), intOrZero(br.getArrayItem(3))};
}

bool rangeFits(const ByteRange& r, int64_t length) {
    return r.a == 0 && 1 <= r.b && r.b < r.c && r.c <= length && r.d >= 0 && r.d <= length - r.c;
}

bool rangeReachesEnd(const ByteRange& r, int64_t length) {
    return rangeFits(r, length) && r.d == length - r.c;
}

int64_t intOrZero(QPDFObjectHandle h) {
    return h.isInteger() ? h.getIntValue() : 0;
}

bool hasType(QPDFObjectHandle h, const std::string& name) {
    if (!h.isDictionary()) {
        return false;
    }
    QPDFObjectHandle t = h.getKey("/Type");
    return t.isName() && t.getName() == name;
}

}  // namespace quilla::pdfsign
