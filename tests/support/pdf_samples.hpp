// Small PDF files made by the tests themselves (classic cross-reference table).
#pragma once

#include <cstddef>
#include <string>

namespace quilla::test {

struct SamplePdf {
    int pages = 1;
    bool acroForm = false;     // an interactive form with one text field already present
    bool integerCount = true;  // false: the page tree's /Count is a real number
    size_t exactSize = 0;      // when set, page 1's content stream pads the file to this size
};

std::string makeSamplePdf(const SamplePdf& options = {});

}  // namespace quilla::test
