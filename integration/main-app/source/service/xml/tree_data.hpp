// The inside of an XML tree (service/xml/tree.hpp), shared by the parser that
// fills it, the node handles that read it and the canonical form that writes
// it: one array of words in document order, interned names, and the strings
// as views into the parsed bytes or into the tree's buffer of decoded text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/xml/tree.hpp"

namespace quilla {

namespace xmltree {

// A string of the tree: `off` counts into the parsed bytes, or, with the top
// bit set, into the tree's buffer of decoded text.
struct Ref {
    uint32_t off = 0;
    uint32_t len = 0;
};
constexpr uint32_t kDecoded = 0x80000000u;

// What an attribute name is to the canonical form.
enum class NameKind : uint8_t { Ordinary, PrefixDecl, DefaultDecl };

struct Name {
    Ref space, local;
    NameKind kind = NameKind::Ordinary;
};

// The nodes are words of one array, in document order, a node before its
// children. An element is four words: its name's index, the index after its
// subtree, its attributes' first index and their count. A text node is two:
// kTextBit with the text's length, and the text's offset (see Ref).
constexpr uint32_t kTextBit = 0x80000000u;
constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Attr {
    uint32_t name;
    Ref value;
};

struct Data {
    std::string_view input;
    std::string decoded;
    std::vector<uint32_t> words;
    std::vector<Attr> attrs;
    std::vector<Name> names;
    uint32_t root = kNone;

    std::string_view str(Ref r) const {
        const char* base =
            (r.off & kDecoded) != 0 ? decoded.data() + (r.off & ~kDecoded) : input.data() + r.off;
        return {base, r.len};
    }
    bool isText(uint32_t i) const { return (words[i] & kTextBit) != 0; }
    // The index after the node and its subtree.
    uint32_t end(uint32_t i) const { return isText(i) ? i + 2 : words[i + 1]; }
    Ref text(uint32_t i) const { return {words[i + 1], words[i] & ~kTextBit}; }
    const Name& nameOf(uint32_t i) const { return names[words[i]]; }
    uint32_t firstAttr(uint32_t i) const { return words[i + 2]; }
    uint32_t attrCount(uint32_t i) const { return words[i + 3]; }
    xmlNode handle(uint32_t i) const { return {this, i}; }
    static const Data* of(const xmlNode& n) { return n.data_; }
    static uint32_t indexOf(const xmlNode& n) { return n.index_; }
};

}  // namespace xmltree

// The tree's three source files name its parts without the prefix.
using xmltree::Attr;
using xmltree::Data;
using xmltree::kDecoded;
using xmltree::kNone;
using xmltree::kTextBit;
using xmltree::Name;
using xmltree::NameKind;
using xmltree::Ref;

}  // namespace quilla
