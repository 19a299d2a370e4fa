// A TrueType font read for drawing text in a PDF: glyph lookup, advance
// widths, and a subset that keeps only the glyphs used (glyph ids unchanged,
// so the PDF maps character ids to glyph ids one to one).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/strings.hpp"

namespace quilla::pdfsign {

class TrueTypeFont {
  public:
    static Result<TrueTypeFont> load(const std::string& path);
    static Result<TrueTypeFont> parse(Bytes data);

    // The glyph of a code point, 0 (.notdef) when the font has none.
    uint16_t glyph(char32_t cp) const;
    // Advance width in 1/1000 of the font size.
    double advance(uint16_t gid) const;

    // A font file with only `glyphs` (and .notdef and the parts of composite
    // glyphs) kept; the others are empty.
    Bytes subset(const std::set<uint16_t>& glyphs) const;

    int16_t ascent() const { return scaled(ascent_); }
    int16_t descent() const { return scaled(descent_); }
    int16_t capHeight() const { return scaled(capHeight_); }
    std::vector<int16_t> bbox() const {
        return {scaled(bbox_[0]), scaled(bbox_[1]), scaled(bbox_[2]), scaled(bbox_[3])};
    }
    const std::string& postScriptName() const { return psName_; }

  private:
    struct Table {
        uint32_t offset = 0, length = 0;
    };
    int16_t scaled(int v) const { return static_cast<int16_t>(v * 1000 / unitsPerEm_); }
    std::pair<uint32_t, uint32_t> glyphRange(uint16_t gid) const;

    Bytes data_;
    std::map<std::string, Table> tables_;
    uint16_t unitsPerEm_ = 1000, numGlyphs_ = 0, numHMetrics_ = 0;
    bool longLoca_ = false;
    int ascent_ = 0, descent_ = 0, capHeight_ = 0;
    int bbox_[4] = {0, 0, 0, 0};
    std::map<char32_t, uint16_t> cmap_;
    std::string psName_ = "Font";
};

}  // namespace quilla::pdfsign
