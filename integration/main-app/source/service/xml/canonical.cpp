// The canonical form of the XML tree: the serialisation whose bytes the
// e-invoice signatures digest.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/xml/tree.hpp"
#include "service/xml/tree_data.hpp"

namespace quilla {

namespace {

// The escapes of the canonical form, by byte; nullptr for a byte written as is.
struct EscapeTable {
    // Indexed by the byte as unsigned char; with a signed char, the bytes of non-ASCII UTF-8 text
    // would give negative indexes.
    const char* of[256] = {};
};

// Quotes, tabs and line feeds stay raw in text; a raw carriage return would be read back as a line
// feed.
constexpr EscapeTable kTextEscapes = [] {
    EscapeTable t;
    t.of[static_cast<unsigned char>('&')] = "&amp;";
    t.of[static_cast<unsigned char>('<')] = "&lt;";
    t.of[static_cast<unsigned char>('>')] = "&gt;";
    t.of[static_cast<unsigned char>('\r')] = "&#xD;";
    return t;
}();

// Tab and line feed are escaped here because a parser turns raw ones in an attribute value into
// spaces.
constexpr EscapeTable kAttrEscapes = [] {
    EscapeTable t;
    t.of[static_cast<unsigned char>('&')] = "&amp;";
    t.of[static_cast<unsigned char>('<')] = "&lt;";
    t.of[static_cast<unsigned char>('"')] = "&quot;";
    t.of[static_cast<unsigned char>('\t')] = "&#x9;";
    t.of[static_cast<unsigned char>('\n')] = "&#xA;";
    t.of[static_cast<unsigned char>('\r')] = "&#xD;";
    return t;
}();

// Appends `s` with each special byte replaced by its escape; runs without
// special bytes are copied whole.
void escapeInto(std::string& out, std::string_view s, const EscapeTable& table) {
    const char* p = s.data();
    // `from` starts the run not yet written. For "a&b", i = 1 writes "a" and the escape and moves
    // `from` to 2; the last append writes "b".
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char* escape = table.of[static_cast<unsigned char>(p[i])];
        if (escape != nullptr) {
            out.append(p + from, i - from);
            out.append(escape);
            from = i + 1;
        }
    }
    out.append(p + from, s.size() - from);
}

// Writes the canonical form of one subtree, without recursion. The bindings
// in scope are a stack: an element's own declarations are pushed when it
// opens and taken off when it closes; an entry hidden by a later one of the
// same prefix does not count.
class Canonicalizer {
  public:
    using Sink = std::function<void(std::string_view)>;
    // A threshold, not a maximum: run checks it only between nodes, so a piece can exceed 65536
    // bytes by the output of its last node.
    static constexpr size_t kPiece = 64 * 1024;

    // Without a sink everything is appended to `out`; with one, `out` is a
    // buffer handed to the sink whenever it holds a piece and at the end.
    Canonicalizer(const Data& d, std::string& out, const Sink* sink = nullptr)
        : d_(d), out_(out), sink_(sink) {}

    void run(uint32_t start, const xmlBindings& inherited) {
        // Inherited bindings lie below the first element's mark, so they count as already in
        // scope: the start element writes only declarations that differ from them.
        if (!d_.isText(start)) {
            for (const auto& [prefix, uri] : inherited) {
                set(prefix, uri);
            }
        }
        uint32_t stop = d_.end(start);
        // Text takes two index slots and an element four, with children following their parent, so
        // these steps walk the subtree in document order.
        for (uint32_t i = start; i < stop;) {
            if (d_.isText(i)) {
                escapeInto(out_, d_.str(d_.text(i)), kTextEscapes);
                i += 2;
            } else {
                open(i);
                i += 4;
            }
            // One node can end several elements. If a starts at 0 and its only child b, itself
            // empty, at 4, both end at 8: after b opens, this closes b, then a.
            while (!frames_.empty() && frames_.back().end == i) {
                close();
            }
            if (sink_ != nullptr && out_.size() >= kPiece) {
                (*sink_)(out_);
                out_.clear();
            }
        }
        if (sink_ != nullptr && !out_.empty()) {
            (*sink_)(out_);
            out_.clear();
        }
    }

  private:
    struct Entry {
        std::string_view prefix, uri;
        int32_t shadows;  // the entry of the same prefix this one hides, or -1
        bool hidden;
    };
    struct Frame {
        uint32_t end;
        std::string_view prefix, local;
        size_t mark;
    };
    struct Decl {
        std::string_view prefix, uri;
    };
    struct SortedAttr {
        std::string_view space, local, value;
    };

    // Scanning from the back finds the newest entry of the prefix, which is the one not hidden.
    // Above 8 entries the map answers instead.
    int32_t lookup(std::string_view prefix) const {
        if (entries_.size() <= 8) {
            for (size_t i = entries_.size(); i-- > 0;) {
                if (entries_[i].prefix == prefix) {
                    return static_cast<int32_t>(i);
                }
            }
            return -1;
        }
        auto it = current_.find(prefix);
        return it == current_.end() ? -1 : it->second;
    }

    void set(std::string_view prefix, std::string_view uri) {
        int32_t was = lookup(prefix);
        if (was >= 0) {
            entries_[static_cast<size_t>(was)].hidden = true;
        }
        entries_.push_back({prefix, uri, was, false});
        // The ninth entry switches lookup to the map. It is rebuilt because it may be stale from
        // an earlier growth; going upwards lets the newest entry of a prefix win.
        if (entries_.size() == 9) {
            current_.clear();
            for (size_t i = 0; i < entries_.size(); ++i) {
                current_[entries_[i].prefix] = static_cast<int32_t>(i);
            }
        } else if (entries_.size() > 9) {
            current_[prefix] = static_cast<int32_t>(entries_.size() - 1);
        }
    }

    // Undoes set in reverse order, so each popped entry gives visibility back to the one it hid.
    void unsetTo(size_t mark) {
        while (entries_.size() > mark) {
            const Entry& e = entries_.back();
            if (e.shadows >= 0) {
                entries_[static_cast<size_t>(e.shadows)].hidden = false;
            }
            // Popping the ninth entry leaves 8, where lookup scans again, so the map needs no
            // update then.
            if (entries_.size() > 9) {
                if (e.shadows >= 0) {
                    current_[e.prefix] = e.shadows;
                } else {
                    current_.erase(e.prefix);
                }
            }
            entries_.pop_back();
        }
    }

    // What `prefix` was bound to around the element whose entries start at `mark`.
    std::string_view boundBefore(std::string_view prefix, size_t mark) const {
        // Entries from `mark` up belong to the element being opened, so the chain of hidden
        // entries is followed below them. Unbound and bound to nothing both give an empty view, so
        // xmlns="" without an outer default is not written.
        int32_t i = lookup(prefix);
        while (i >= 0 && static_cast<size_t>(i) >= mark) {
            i = entries_[static_cast<size_t>(i)].shadows;
        }
        return i < 0 ? std::string_view() : entries_[static_cast<size_t>(i)].uri;
    }

    bool anyBoundTo(std::string_view uri) const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return !e.hidden && e.uri == uri; });
    }

    // The first non-empty prefix in byte order bound to `uri`, or empty.
    std::string_view prefixFor(std::string_view uri) const {
        // The default binding is skipped, so an empty result means a name without prefix. With the
        // default, b and a all bound to `uri`, the answer is "a".
        std::string_view best;
        bool found = false;
        for (const Entry& e : entries_) {
            if (!e.hidden && !e.prefix.empty() && e.uri == uri && (!found || e.prefix < best)) {
                best = e.prefix;
                found = true;
            }
        }
        return best;
    }

    void writeName(std::string_view prefix, std::string_view local) {
        if (!prefix.empty()) {
            out_.append(prefix);
            out_ += ':';
        }
        out_.append(local);
    }

    void open(uint32_t n) {
        const Name& name = d_.nameOf(n);
        size_t mark = entries_.size();
        decls_.clear();
        attrs_.clear();
        for (uint32_t k = d_.firstAttr(n), e = k + d_.attrCount(n); k < e; ++k) {
            const Attr& a = d_.attrs[k];
            const Name& an = d_.names[a.name];
            if (an.kind == NameKind::Ordinary) {
                attrs_.push_back({d_.str(an.space), d_.str(an.local), d_.str(a.value)});
                continue;
            }
            std::string_view prefix =
                an.kind == NameKind::PrefixDecl ? d_.str(an.local) : std::string_view();
            std::string_view value = d_.str(a.value);
            // Compared with the scope outside the element, so a declaration that only repeats it
            // is not written. It is still set, which keeps the scope complete.
            if (boundBefore(prefix, mark) != value) {
                decls_.push_back({prefix, value});
            }
            set(prefix, value);
        }
        std::string_view space = d_.str(name.space);
        // Must follow the element's own declarations. If nothing in scope is bound to its
        // namespace, a default declaration is added: namespace "u" gives xmlns="u".
        if (!space.empty() && !anyBoundTo(space)) {
            if (boundBefore({}, mark) != space) {
                decls_.push_back({{}, space});
            }
            set({}, space);
        }
        insertionSort(decls_, [](const Decl& x, const Decl& y) { return x.prefix < y.prefix; });
        // Attributes sort by namespace URI, not by prefix, those without one first. With b bound
        // to "urn:1" and a to "urn:2", the order is id, b:x, a:y.
        insertionSort(attrs_, [](const SortedAttr& x, const SortedAttr& y) {
            if (x.space != y.space) {
                return x.space < y.space;
            }
            return x.local < y.local;
        });

        std::string_view prefix = space.empty() ? std::string_view() : prefixFor(space);
        std::string_view local = d_.str(name.local);
        out_ += '<';
        writeName(prefix, local);
        for (const Decl& decl : decls_) {
            out_.append(" xmlns");
            if (!decl.prefix.empty()) {
                out_ += ':';
                out_.append(decl.prefix);
            }
            out_.append("=\"");
            escapeInto(out_, decl.uri, kAttrEscapes);
            out_ += '"';
        }
        for (const SortedAttr& a : attrs_) {
            out_ += ' ';
            writeName(a.space.empty() ? std::string_view() : prefixFor(a.space), a.local);
            out_.append("=\"");
            escapeInto(out_, a.value, kAttrEscapes);
            out_ += '"';
        }
        out_ += '>';
        // Empty elements get a frame too, so they are written with an end tag; the kept prefix
        // makes both tags agree.
        frames_.push_back({d_.end(n), prefix, local, mark});
    }

    void close() {
        const Frame& f = frames_.back();
        out_.append("</");
        writeName(f.prefix, f.local);
        out_ += '>';
        // `f` refers into frames_, so its mark must be read before the frame is popped.
        unsetTo(f.mark);
        frames_.pop_back();
    }

    // A stable sort that allocates nothing; a tag with many attributes goes
    // through std::stable_sort.
    template <typename T, typename Less>
    static void insertionSort(std::vector<T>& v, Less less) {
        if (v.size() > 16) {
            std::stable_sort(v.begin(), v.end(), less);
            return;
        }
        // `less` is strict, so an item never moves past an equal one and their order is kept.
        for (size_t i = 1; i < v.size(); ++i) {
            T x = v[i];
            size_t j = i;
            for (; j > 0 && less(x, v[j - 1]); --j) {
                v[j] = v[j - 1];
            }
            v[j] = x;
        }
    }

    const Data& d_;
    std::string& out_;
    const Sink* sink_;
    std::vector<Entry> entries_;
    // Prefix to its entry, kept once entries_ holds more than 8.
    std::unordered_map<std::string_view, int32_t> current_;
    std::vector<Frame> frames_;
    std::vector<Decl> decls_;
    std::vector<SortedAttr> attrs_;
};

}  // namespace

// Appends to `out` without clearing it; a null node leaves it unchanged.
void c14nSerialize(xmlNode node, std::string& out, const xmlBindings& inherited) {
    if (!node) {
        return;
    }
    Canonicalizer(*Data::of(node), out).run(Data::indexOf(node), inherited);
}

void c14nSerialize(xmlNode node, const xmlBindings& inherited,
                   const std::function<void(std::string_view)>& sink) {
    if (!node) {
        return;
    }
    std::string buffer;
    // Leaves headroom past the piece size, since a piece is handed over only after the node that
    // fills it; a larger node makes the buffer grow.
    buffer.reserve(Canonicalizer::kPiece + 4096);
    Canonicalizer(*Data::of(node), buffer, &sink).run(Data::indexOf(node), inherited);
}

std::string c14nEscapeText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escapeInto(out, s, kTextEscapes);
    return out;
}

std::string c14nEscapeAttr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escapeInto(out, s, kAttrEscapes);
    return out;
}

}  // namespace quilla
