// A quick look at the text of PDF objects that tells which of them may be
// dictionaries holding a given entry, so that a search for one kind of object
// (the signature dictionaries) hands only those to the PDF reader instead of
// parsing every object of a document. The look errs one way only: whatever
// it cannot read plainly counts as a candidate, and the reader decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quilla::pdfsign {

// The "number generation obj" that begins an object of a file's body.
struct ObjectHeader {
    int number = 0;
    int generation = 0;
};

// Whether the object whose text begins at `at` in `text` may be a dictionary
// with the entry `key` (a name without its slash) among its own entries, not
// only inside its values. With `header` the text begins with that object's
// header (an object of the file's body); without, with the value itself (an
// object of an object stream). False only when the text plainly says
// otherwise: a value that is no dictionary, or a dictionary whose own entries
// all read plainly, none of them `key`. Anything else counts as may: a text
// that ends early, another header, a name written with # escapes, brackets
// that do not match.
bool mayHoldEntry(std::span<const uint8_t> text, size_t at, std::optional<ObjectHeader> header,
                  std::string_view key);

}  // namespace quilla::pdfsign
