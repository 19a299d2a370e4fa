// Reading PDFs with qpdf: strict opening (no repair of damaged files), the
// facts an incremental update needs, and explicitly typed object access.
// qpdf only reads here; the helper never lets it write a file.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.hpp"
#include "support/error.hpp"

namespace quilla::pdfsign {

inline constexpr size_t kMaxPdfSize = 20971520;

class PdfDocument {
  public:
    // Opens the bytes in place (they must outlive the document), without a
    // password and without qpdf's recovery of damaged files. Fails with qpdf's text.
    static Result<std::unique_ptr<PdfDocument>> open(const Pieces& data);

    QPDF& qpdf() { return *qpdf_; }
    QPDFObjectHandle trailer() { return qpdf_->getTrailer(); }
    bool hasEncrypt() { return trailer().hasKey("/Encrypt"); }

    // Every object of the cross-reference table, in table order.
    std::vector<QPDFObjGen> objects();
    // The objects of the table, in table order, that may be dictionaries with
    // the entry `key` (a name without its slash): every other one is plainly
    // something else, seen in its text without parsing it (object_scan.hpp).
    // An object stream is decoded once for the objects it holds.
    std::vector<QPDFObjGen> objectsWithEntry(std::string_view key);
    // The highest object number in use, 0 when there is none.
    int highestObjectNumber();

    // /Count of the Root's /Pages when it is an integer, else 0.
    int64_t pageCount();
    // The page object `number` (1-based), found by walking the page tree.
    Result<QPDFObjectHandle> page(int64_t number);

  private:
    // The objects of the object stream `stream` among `objects` that may hold the entry.
    std::vector<QPDFObjGen> streamObjectsWithEntry(int stream,
                                                   const std::vector<QPDFObjGen>& objects,
                                                   std::string_view key);

    Pieces data_;
    std::unique_ptr<QPDF> qpdf_;
};

// Where the newest cross-reference section starts, and its form.
struct XrefInfo {
    uint64_t offset = 0;
    bool stream = false;  // a cross-reference stream rather than a table
};
Result<XrefInfo> lastXref(std::span<const uint8_t> data);

// A signature dictionary's /ByteRange [a b c d]: present when it is an array
// of exactly four elements; an element that is not an integer reads as 0.
struct ByteRange {
    int64_t a = 0, b = 0, c = 0, d = 0;
};
std::optional<ByteRange> byteRangeOf(QPDFObjectHandle sig);

// Whether a byte range lies within a file of `length` bytes: a = 0,
// 1 <= b < c <= length, d >= 0 and c + d <= length. The sum is never formed
// (d <= length - c instead), so huge values cannot overflow into a fit.
bool rangeFits(const ByteRange& r, int64_t length);
// The same, ending exactly at the end of the file (c + d = length).
bool rangeReachesEnd(const ByteRange& r, int64_t length);

// The integer value of an object, 0 when it is not an integer.
int64_t intOrZero(QPDFObjectHandle h);
// Whether a dictionary's /Type is the given name.
bool hasType(QPDFObjectHandle h, const std::string& name);

}  // namespace quilla::pdfsign
