// PDF files made by the tests and benchmarks themselves (classic cross-reference table).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quilla::test {

struct SamplePdf {
    int pages = 1;
    bool acroForm = false;     // an interactive form with one text field already present
    bool integerCount = true;  // false: the page tree's /Count is a real number
    size_t exactSize = 0;      // when set, page 1's content stream pads the file to this size
    std::optional<long long> trailerSize = {};  // the trailer's /Size, when not the true one
};

std::string makeSamplePdf(const SamplePdf& options = {});

// Documents of exactly `exactSize` bytes shaped as real ones are:
// - Scan: a page per MiB, each showing one image of incompressible pixels;
// - Text: pages of 8 KiB of text each, so many small objects (a page and
//   its content stream per 8 KiB), all in one flat page tree.
// Both with a classic cross-reference table; the same size gives the same bytes.
enum class PdfShape { Scan, Text };
std::string makeShapedPdf(PdfShape shape, size_t exactSize);

// A PDF of the given objects, numbered from 1, with a classic cross-reference
// table; `trailer` holds further trailer entries (/Size and /Root 1 0 R are
// written).
std::string buildPdf(const std::vector<std::string>& objects, const std::string& trailer = "");

}  // namespace quilla::test
