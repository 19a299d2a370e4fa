#include "pdf_reader.hpp"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "object_scan.hpp"

namespace quilla::pdfsign {

Result<std::unique_ptr<PdfDocument>> PdfDocument::open(const Pieces& data) {
    auto doc = std::make_unique<PdfDocument>();
    doc->data_ = data;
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

namespace {

// Blank-separated unsigned integers from `p` up to `end` of `text`, as many
// as `values` holds; false when anything else stands there.
bool readIntegers(std::string_view text, size_t p, size_t end, std::vector<int64_t>& values) {
    end = std::min(end, text.size());
    for (auto& v : values) {
        while (p < end &&
               std::string_view(" \t\r\n\f", 5).find(text[p]) != std::string_view::npos) {
            ++p;
        }
        size_t digits = 0;
        v = 0;
        for (; p < end && text[p] >= '0' && text[p] <= '9' && digits < 12; ++p, ++digits) {
            v = v * 10 + (text[p] - '0');
        }
        if (digits == 0 || digits == 12) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<QPDFObjGen> PdfDocument::objectsWithEntry(std::string_view key) {
    std::vector<QPDFObjGen> out;
    std::map<int, std::vector<QPDFObjGen>> inStreams;
    for (const auto& [og, entry] : qpdf_->getXRefTable()) {
        if (entry.getType() == 2) {
            inStreams[entry.getObjStreamNumber()].push_back(og);
            continue;
        }
        if (entry.getType() != 1) {
            continue;
        }
        // The object is read in the piece where it begins; one that runs on
        // into the next piece reads as ending early, so it counts.
        const auto offset = static_cast<uint64_t>(std::max<qpdf_offset_t>(entry.getOffset(), 0));
        uint64_t start = 0;
        bool may = true;
        for (auto part : data_.parts()) {
            if (offset < start + part.size()) {
                may =
                    mayHoldEntry(part, offset - start, ObjectHeader{og.getObj(), og.getGen()}, key);
                break;
            }
            start += part.size();
        }
        if (may) {
            out.push_back(og);
        }
    }
    for (const auto& [stream, objects] : inStreams) {
        auto found = streamObjectsWithEntry(stream, objects, key);
        out.insert(out.end(), found.begin(), found.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<QPDFObjGen> PdfDocument::streamObjectsWithEntry(int stream,
                                                            const std::vector<QPDFObjGen>& objects,
                                                            std::string_view key) {
    // Where the stream's header places each object; whatever cannot be read
    // plainly leaves every object of the stream to the reader.
    std::shared_ptr<Buffer> data;
    int64_t first = 0;
    std::map<int64_t, int64_t> offsets;  // object number -> offset after /First
    try {
        QPDFObjectHandle s = qpdf_->getObject(stream, 0);
        if (!s.isStream()) {
            return objects;
        }
        QPDFObjectHandle dict = s.getDict();
        const int64_t n = intOrZero(dict.getKey("/N"));
        first = intOrZero(dict.getKey("/First"));
        // The header's 2n numbers take a digit each and blanks between them.
        if (n <= 0 || first <= 0 || n > (first + 1) / 4) {
            return objects;
        }
        data = s.getStreamData(qpdf_dl_generalized);
        std::string_view text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        std::vector<int64_t> header(static_cast<size_t>(2 * n));
        if (!readIntegers(text, 0, static_cast<size_t>(first), header)) {
            return objects;
        }
        for (size_t i = 0; i < header.size(); i += 2) {
            if (!offsets.emplace(header[i], header[i + 1]).second) {
                return objects;  // an object listed twice
            }
        }
    } catch (const std::exception&) {
        return objects;
    }
    std::span<const uint8_t> bytes(data->getBuffer(), data->getSize());
    std::vector<QPDFObjGen> out;
    for (const auto& og : objects) {
        auto it = offsets.find(og.getObj());
        if (og.getGen() != 0 || it == offsets.end() ||
            mayHoldEntry(bytes, static_cast<size_t>(first + it->second), std::nullopt, key)) {
            out.push_back(og);
        }
    }
    return out;
}

int PdfDocument::highestObjectNumber() {
    int highest = 0;
    for (const auto& [og, entry] : qpdf_->getXRefTable()) {
        if (entry.getType() != 0) {
            highest = std::max(highest, og.getObj());
        }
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
