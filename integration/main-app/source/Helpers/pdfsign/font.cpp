#include "font.hpp"

#include <algorithm>

#include "support/files.hpp"

namespace quilla::pdfsign {

namespace {

uint16_t u16(const Bytes& d, size_t at) {
    if (at + 2 > d.size()) {
        return 0;
    }
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}
int16_t s16(const Bytes& d, size_t at) {
    return static_cast<int16_t>(u16(d, at));
}
uint32_t u32(const Bytes& d, size_t at) {
    return static_cast<uint32_t>(u16(d, at)) << 16 | u16(d, at + 2);
}
void put16(Bytes& d, size_t at, uint32_t v) {
    d[at] = static_cast<uint8_t>(v >> 8);
    d[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& d, size_t at, uint32_t v) {
    put16(d, at, v >> 16);
    put16(d, at + 2, v & 0xFFFF);
}
void append16(Bytes& d, uint32_t v) {
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}
void append32(Bytes& d, uint32_t v) {
    append16(d, v >> 16);
    append16(d, v & 0xFFFF);
}
uint32_t checksum(const Bytes& d, size_t from, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            v = v << 8 | (from + i + k < d.size() && i + k < len ? d[from + i + k] : 0);
        }
        sum += v;
    }
    return sum;
}

}  // namespace

Result<TrueTypeFont> TrueTypeFont::load(const std::string& path) {
    auto text = readFileLimited(path, 32 << 20);
    if (!text) {
        return failWrap("signature font: %w", text.error());
    }
    return parse(stringToBytes(*text));
}

Result<TrueTypeFont> TrueTypeFont::parse(Bytes data) {
    TrueTypeFont f;
    f.data_ = std::move(data);
    const Bytes& d = f.data_;
    uint16_t numTables = u16(d, 4);
    for (uint16_t i = 0; i < numTables; ++i) {
        size_t rec = 12 + 16 * static_cast<size_t>(i);
        if (rec + 16 > d.size()) {
            return fail("signature font: truncated table directory");
        }
        std::string tag(reinterpret_cast<const char*>(&d[rec]), 4);
        Table t{u32(d, rec + 8), u32(d, rec + 12)};
        if (static_cast<uint64_t>(t.offset) + t.length > d.size()) {
            return fail("signature font: table outside the file");
        }
        f.tables_[tag] = t;
    }
    for (const char* need : {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cmap"}) {
        if (!f.tables_.contains(need)) {
            return fail(std::string("signature font: missing table ") + need);
        }
    }
    size_t head = f.tables_["head"].offset;
    f.unitsPerEm_ = std::max<uint16_t>(u16(d, head + 18), 16);
    for (int k = 0; k < 4; ++k) {
        f.bbox_[k] = s16(d, head + 36 + 2 * static_cast<size_t>(k));
    }
    f.longLoca_ = s16(d, head + 50) == 1;
    size_t hhea = f.tables_["hhea"].offset;
    f.ascent_ = s16(d, hhea + 4);
    f.descent_ = s16(d, hhea + 6);
    f.numHMetrics_ = u16(d, hhea + 34);
    f.numGlyphs_ = u16(d, f.tables_["maxp"].offset + 4);
    f.capHeight_ = f.ascent_;
    if (auto os2 = f.tables_.find("OS/2");
        os2 != f.tables_.end() && os2->second.length >= 90 && u16(d, os2->second.offset) >= 2) {
        f.capHeight_ = s16(d, os2->second.offset + 88);
    }
    if (f.numHMetrics_ == 0 || f.numHMetrics_ > f.numGlyphs_) {
        return fail("signature font: bad horizontal metrics");
    }

    // cmap: the Unicode subtable, format 12 (full range) or 4 (BMP).
    size_t cmap = f.tables_["cmap"].offset;
    size_t best = 0;
    int bestFormat = 0;
    for (uint16_t i = 0; i < u16(d, cmap + 2); ++i) {
        size_t rec = cmap + 4 + 8 * static_cast<size_t>(i);
        uint16_t platform = u16(d, rec), encoding = u16(d, rec + 2);
        size_t sub = cmap + u32(d, rec + 4);
        uint16_t format = u16(d, sub);
        bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (unicode && (format == 12 || (format == 4 && bestFormat != 12))) {
            best = sub;
            bestFormat = format;
        }
    }
    if (bestFormat == 12) {
        uint32_t groups = u32(d, best + 12);
        for (uint32_t g = 0; g < groups && g < 100000; ++g) {
            size_t at = best + 16 + 12 * static_cast<size_t>(g);
            uint32_t start = u32(d, at), end = u32(d, at + 4), gid = u32(d, at + 8);
            for (uint32_t cp = start; cp <= end && cp <= 0x10FFFF && cp - start < 0x10000; ++cp) {
                f.cmap_[cp] = static_cast<uint16_t>(gid + (cp - start));
            }
        }
    } else if (bestFormat == 4) {
        uint16_t segs = u16(d, best + 6) / 2;
        size_t ends = best + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs,
               ranges = deltas + 2 * segs;
        for (uint16_t s = 0; s < segs; ++s) {
            uint16_t start = u16(d, starts + 2 * s), end = u16(d, ends + 2 * s);
            uint16_t delta = u16(d, deltas + 2 * s), range = u16(d, ranges + 2 * s);
            for (uint32_t cp = start; cp <= end && cp != 0xFFFF; ++cp) {
                uint16_t gid;
                if (range == 0) {
                    gid = static_cast<uint16_t>(cp + delta);
                } else {
                    size_t at = ranges + 2 * s + range + 2 * (cp - start);
                    gid = u16(d, at);
                    if (gid != 0) {
                        gid = static_cast<uint16_t>(gid + delta);
                    }
                }
                if (gid != 0) {
                    f.cmap_[cp] = gid;
                }
            }
        }
    } else {
        return fail("signature font: no Unicode character map");
    }

    if (auto name = f.tables_.find("name"); name != f.tables_.end()) {
        // The PostScript name (id 6) in the Macintosh Roman record, if present.
        size_t t = name->second.offset;
        size_t strings = t + u16(d, t + 4);
        for (uint16_t i = 0; i < u16(d, t + 2); ++i) {
            size_t rec = t + 6 + 12 * static_cast<size_t>(i);
            if (u16(d, rec) == 1 && u16(d, rec + 6) == 6) {
                size_t at = strings + u16(d, rec + 10), len = u16(d, rec + 8);
                if (at + len <= d.size()) {
                    std::string ps(reinterpret_cast<const char*>(&d[at]), len);
                    if (!ps.empty() &&
                        ps.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789-_") == std::string::npos) {
                        f.psName_ = ps;
                    }
                }
                break;
            }
        }
    }
    return f;
}

uint16_t TrueTypeFont::glyph(char32_t cp) const {
    auto it = cmap_.find(cp);
    return it == cmap_.end() || it->second >= numGlyphs_ ? 0 : it->second;
}

double TrueTypeFont::advance(uint16_t gid) const {
    size_t hmtx = tables_.at("hmtx").offset;
    uint16_t idx = std::min<uint16_t>(gid, static_cast<uint16_t>(numHMetrics_ - 1));
    return u16(data_, hmtx + 4 * static_cast<size_t>(idx)) * 1000.0 / unitsPerEm_;
}

std::pair<uint32_t, uint32_t> TrueTypeFont::glyphRange(uint16_t gid) const {
    size_t loca = tables_.at("loca").offset;
    uint32_t a, b;
    if (longLoca_) {
        a = u32(data_, loca + 4 * static_cast<size_t>(gid));
        b = u32(data_, loca + 4 * static_cast<size_t>(gid) + 4);
    } else {
        a = 2u * u16(data_, loca + 2 * static_cast<size_t>(gid));
        b = 2u * u16(data_, loca + 2 * static_cast<size_t>(gid) + 2);
    }
    const Table& glyf = tables_.at("glyf");
    if (b < a || b > glyf.length) {
        return {0, 0};
    }
    return {glyf.offset + a, glyf.offset + b};
}

Bytes TrueTypeFont::subset(const std::set<uint16_t>& wanted) const {
    // The glyphs to keep: .notdef, the wanted ones, and every composite's parts.
    std::set<uint16_t> keep{0};
    std::vector<uint16_t> todo(wanted.begin(), wanted.end());
    while (!todo.empty()) {
        uint16_t gid = todo.back();
        todo.pop_back();
        if (gid >= numGlyphs_ || !keep.insert(gid).second) {
            continue;
        }
        auto [from, to] = glyphRange(gid);
        if (to - from < 10 || s16(data_, from) >= 0) {
            continue;
        }
        size_t p = from + 10;
        for (int guard = 0; guard < 64 && p + 4 <= to; ++guard) {
            uint16_t flags = u16(data_, p);
            todo.push_back(u16(data_, p + 2));
            p += 4 + ((flags & 0x1) ? 4 : 2);
            if (flags & 0x8) {
                p += 2;
            } else if (flags & 0x40) {
                p += 4;
            } else if (flags & 0x80) {
                p += 8;
            }
            if (!(flags & 0x20)) {
                break;
            }
        }
    }

    Bytes glyf, loca;
    for (uint32_t gid = 0; gid < numGlyphs_; ++gid) {
        append32(loca, static_cast<uint32_t>(glyf.size()));
        if (keep.contains(static_cast<uint16_t>(gid))) {
            auto [from, to] = glyphRange(static_cast<uint16_t>(gid));
            glyf.insert(glyf.end(), data_.begin() + from, data_.begin() + to);
            while (glyf.size() % 4 != 0) {
                glyf.push_back(0);
            }
        }
    }
    append32(loca, static_cast<uint32_t>(glyf.size()));

    auto copy = [&](const std::string& tag) {
        const Table& t = tables_.at(tag);
        return Bytes(data_.begin() + t.offset, data_.begin() + t.offset + t.length);
    };
    std::map<std::string, Bytes> out;
    out["head"] = copy("head");
    put32(out["head"], 8, 0);   // checkSumAdjustment, set below
    put16(out["head"], 50, 1);  // long loca offsets
    out["hhea"] = copy("hhea");
    out["maxp"] = copy("maxp");
    out["hmtx"] = copy("hmtx");
    out["loca"] = std::move(loca);
    out["glyf"] = std::move(glyf);
    for (const char* hinting : {"cvt ", "fpgm", "prep"}) {
        if (tables_.contains(hinting)) {
            out[hinting] = copy(hinting);
        }
    }

    // The font file: offset table, directory (tags in ascending order), tables.
    uint16_t n = static_cast<uint16_t>(out.size());
    uint16_t pow2 = 1, log2 = 0;
    while (pow2 * 2 <= n) {
        pow2 *= 2;
        ++log2;
    }
    Bytes file;
    append32(file, 0x00010000);
    append16(file, n);
    append16(file, pow2 * 16u);
    append16(file, log2);
    append16(file, n * 16u - pow2 * 16u);
    size_t dirAt = file.size();
    file.resize(dirAt + 16 * static_cast<size_t>(n));
    size_t headAt = 0;
    size_t i = 0;
    for (auto& [tag, table] : out) {
        size_t at = file.size();
        if (tag == "head") {
            headAt = at;
        }
        file.insert(file.end(), table.begin(), table.end());
        while (file.size() % 4 != 0) {
            file.push_back(0);
        }
        size_t rec = dirAt + 16 * i++;
        std::copy(tag.begin(), tag.end(), file.begin() + static_cast<long>(rec));
        put32(file, rec + 4, checksum(table, 0, table.size()));
        put32(file, rec + 8, static_cast<uint32_t>(at));
        put32(file, rec + 12, static_cast<uint32_t>(table.size()));
    }
    put32(file, headAt + 8, 0xB1B0AFBAu - checksum(file, 0, file.size()));
    return file;
}

}  // namespace quilla::pdfsign
