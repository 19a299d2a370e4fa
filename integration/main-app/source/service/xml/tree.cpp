/*
 * Gives read access to a parsed XML tree kept as a flat array of words, and searches it. The tree
 * object owns the array, while node handles and their attribute and child lists hold just a
 * pointer and positions into it, so the tree must outlive them. Empty handles are legal: accessors
 * on them return empty results and the searches return an empty handle. The searches share one
 * linear scan and differ in the predicate they pass.
 */
#include "service/xml/tree.hpp"

#include <locale.h>
#include <wctype.h>

#include <memory>
#include <vector>

#include "service/xml/tree_data.hpp"
#include "support/codec.hpp"

namespace quilla {

namespace {

// Unicode simple case folding through the C library's UTF-8 locale.
locale_t foldLocale() {
    // Created once, on first use. If creation fails the result is null, and runeEqualFold then
    // treats differing non-ASCII characters as unequal.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool runeEqualFold(uint32_t a, uint32_t b) {
    if (a == b) {
        return true;
    }
    if (a < 0x80 && b < 0x80) {
        auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        return lower(a) == lower(b);
    }
    locale_t loc = foldLocale();
    if (loc == static_cast<locale_t>(nullptr)) {
        return false;
    }
    auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
    // Both directions are needed: U+03C2 and U+03C3 are distinct lowercase sigmas, yet both
    // uppercase to U+03A3.
    return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

bool equalFold(std::string_view a, std::string_view b) {
    // Separate positions, because case variants can differ in encoded length: U+212A (Kelvin sign)
    // takes three bytes, its lowercase k one.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = decodeUtf8(a, i), cb = decodeUtf8(b, j);
        if (!ca || !cb) {
            // Where either side fails to decode, the raw bytes must match exactly and both sides
            // advance by one byte.
            if (a[i] != b[j]) {
                return false;
            }
            ++i, ++j;
            continue;
        }
        if (!runeEqualFold(ca->codePoint, cb->codePoint)) {
            return false;
        }
        i += ca->length, j += cb->length;
    }
    return i == a.size() && j == b.size();
}

// The first element of the subtree at `start`, in document order, that
// `pred` accepts. The tree's array is in document order, so this is a scan.
template <typename Pred>
xmlNode findFirst(const Data* d, uint32_t start, Pred pred) {
    uint32_t stop = d->end(start);
    for (uint32_t i = start; i < stop;) {
        if (d->isText(i)) {
            // A text node takes two words and has no children.
            i += 2;
            continue;
        }
        if (pred(i)) {
            return d->handle(i);
        }
        // Skips only the element's four-word header, so the scan descends into its children
        // instead of jumping past them.
        i += 4;
    }
    return {};
}

}  // namespace

// The node handles.

bool xmlNode::isText() const {
    return data_ != nullptr && data_->isText(index_);
}

xmlName xmlNode::name() const {
    if (data_ == nullptr || isText()) {
        return {};
    }
    const Name& n = data_->nameOf(index_);
    return {data_->str(n.space), data_->str(n.local)};
}

std::string_view xmlNode::text() const {
    if (!isText()) {
        return {};
    }
    return data_->str(data_->text(index_));
}

xmlNode::AttrList xmlNode::attrs() const {
    AttrList list;
    if (data_ != nullptr && !isText()) {
        list.data_ = data_;
        list.first_ = data_->firstAttr(index_);
        list.count_ = data_->attrCount(index_);
    }
    return list;
}

// Does no range check: i must be below the list's count.
xmlAttr xmlNode::AttrList::operator[](size_t i) const {
    const Attr& a = data_->attrs[first_ + i];
    const Name& n = data_->names[a.name];
    return {{data_->str(n.space), data_->str(n.local)}, data_->str(a.value)};
}

xmlNode::ChildList xmlNode::children() const {
    ChildList list;
    if (data_ != nullptr && !isText()) {
        list.data_ = data_;
        list.first_ = index_ + 4;
        list.end_ = data_->end(index_);
    }
    return list;
}

xmlNode::ChildList::iterator& xmlNode::ChildList::iterator::operator++() {
    // The end of a node's subtree is where its next sibling starts, so descendants are skipped.
    i_ = data_->end(i_);
    return *this;
}

xmlTree::xmlTree() = default;
xmlTree::xmlTree(std::unique_ptr<xmltree::Data> data) : data_(std::move(data)) {}
xmlTree::xmlTree(xmlTree&&) noexcept = default;
xmlTree& xmlTree::operator=(xmlTree&&) noexcept = default;
xmlTree::~xmlTree() = default;

xmlNode xmlTree::root() const {
    if (!data_ || data_->root == kNone) {
        return {};
    }
    return data_->handle(data_->root);
}

// The searches.

xmlNode findNodeByAttr(xmlNode node, std::string_view name, std::string_view value) {
    if (!node) {
        return {};
    }
    const Data* d = Data::of(node);
    return findFirst(d, Data::indexOf(node), [&](uint32_t i) {
        for (uint32_t k = d->firstAttr(i), e = k + d->attrCount(i); k < e; ++k) {
            const Attr& a = d->attrs[k];
            // Both comparisons are exact and case-sensitive, unlike the name matching in the other
            // two searches.
            if (d->str(d->names[a.name].local) == name && d->str(a.value) == value) {
                return true;
            }
        }
        return false;
    });
}

xmlNode findNodeByName(xmlNode node, std::string_view localName) {
    if (!node) {
        return {};
    }
    const Data* d = Data::of(node);
    // Whether each name matches, decided once per name.
    std::vector<int8_t> verdict(d->names.size(), -1);
    return findFirst(d, Data::indexOf(node), [&](uint32_t i) {
        // An element's first word is its index into names, so a name repeated across many elements
        // is folded once; -1 means undecided.
        int8_t& v = verdict[d->words[i]];
        if (v < 0) {
            v = equalFold(d->str(d->nameOf(i).local), localName) ? 1 : 0;
        }
        return v == 1;
    });
}

xmlNode findAnyNodeWithAttr(xmlNode node, std::string_view name) {
    if (!node) {
        return {};
    }
    const Data* d = Data::of(node);
    std::vector<int8_t> verdict(d->names.size(), -1);
    return findFirst(d, Data::indexOf(node), [&](uint32_t i) {
        for (uint32_t k = d->firstAttr(i), e = k + d->attrCount(i); k < e; ++k) {
            const Attr& a = d->attrs[k];
            // An attribute with an empty value counts as absent.
            if (a.value.len == 0) {
                continue;
            }
            int8_t& v = verdict[a.name];
            if (v < 0) {
                v = equalFold(d->str(d->names[a.name].local), name) ? 1 : 0;
            }
            if (v == 1) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace quilla
