// A small XML element tree for the e-invoice signatures, and the canonical
// serialisation whose bytes the e-invoice peers digest. The tokenizer is our
// own: strict XML 1.0 in UTF-8, the five predefined entities only, attribute
// values kept as written (a literal tab or line feed stays), namespace prefixes
// resolved with an unresolved prefix kept as the namespace part. Nesting is
// bounded and nothing here recurses.
//
// The tree allocates nothing per node. Its nodes lie in one array in
// document order (an element before its children, each element knowing where
// its subtree ends), an element in 16 bytes and a text node in 8; names are
// interned once per document; names, values and text are views into the
// parsed bytes, and only text that references or CR line ends change is
// decoded, into one buffer of the tree. So the bytes passed to parseXMLToDOM
// must outlive the tree, unchanged.
//
// All functions are pure: they read their arguments and touch no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quilla {

// The namespace that the prefix "xml" is always bound to.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Elements nested deeper than this are a parse error.
inline constexpr size_t kXmlMaxDepth = 1000;

// Longer documents are a parse error (the tree's offsets are 31 bits).
inline constexpr size_t kXmlMaxDocument = size_t{1} << 30;

// A qualified name: the namespace part as the tokenizer resolved it (a URI,
// the XML namespace, "xmlns" for a prefixed declaration, an unresolved prefix
// or empty) and the local name.
struct xmlName {
    std::string_view Space;
    std::string_view Local;
    bool operator==(const xmlName&) const = default;
};

struct xmlAttr {
    xmlName Name;
    std::string_view Value;
    bool operator==(const xmlAttr&) const = default;
};

namespace xmltree {
struct Data;
}

// One node of a tree: an element or a text node (whose text is never empty),
// or no node at all (false). A small handle; it stays valid while its tree
// lives, also when the tree is moved.
class xmlNode {
  public:
    class AttrList;
    class ChildList;

    xmlNode() = default;
    explicit operator bool() const { return data_ != nullptr; }
    bool operator==(const xmlNode&) const = default;

    bool isText() const;
    // An element's name; empty for a text node.
    xmlName name() const;
    // A text node's character data; empty for an element.
    std::string_view text() const;
    // The element's attributes in document order, namespace declarations included.
    AttrList attrs() const;
    // The element's child nodes in document order.
    ChildList children() const;

    class AttrList {
      public:
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        xmlAttr operator[](size_t i) const;
        class iterator {
          public:
            using iterator_category = std::input_iterator_tag;
            using value_type = xmlAttr;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            xmlAttr operator*() const { return (*list_)[i_]; }
            iterator& operator++() {
                ++i_;
                return *this;
            }
            iterator operator++(int) {
                iterator was = *this;
                ++i_;
                return was;
            }
            bool operator==(const iterator& o) const { return i_ == o.i_; }

          private:
            friend class AttrList;
            iterator(const AttrList* list, size_t i) : list_(list), i_(i) {}
            const AttrList* list_ = nullptr;
            size_t i_ = 0;
        };
        iterator begin() const { return {this, 0}; }
        iterator end() const { return {this, count_}; }

      private:
        friend class xmlNode;
        const xmltree::Data* data_ = nullptr;
        uint32_t first_ = 0, count_ = 0;
    };

    class ChildList {
      public:
        class iterator {
          public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = xmlNode;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            xmlNode operator*() const { return {data_, i_}; }
            iterator& operator++();
            iterator operator++(int) {
                iterator was = *this;
                ++*this;
                return was;
            }
            bool operator==(const iterator& o) const { return i_ == o.i_; }

          private:
            friend class ChildList;
            iterator(const xmltree::Data* data, uint32_t i) : data_(data), i_(i) {}
            const xmltree::Data* data_ = nullptr;
            uint32_t i_ = 0;
        };
        iterator begin() const { return {data_, first_}; }
        iterator end() const { return {data_, end_}; }
        bool empty() const { return first_ == end_; }

      private:
        friend class xmlNode;
        const xmltree::Data* data_ = nullptr;
        uint32_t first_ = 0, end_ = 0;
    };

  private:
    friend struct xmltree::Data;
    xmlNode(const xmltree::Data* data, uint32_t index) : data_(data), index_(index) {}
    const xmltree::Data* data_ = nullptr;
    uint32_t index_ = 0;
};

// A parsed document: its root element, or none for input without any element.
class xmlTree {
  public:
    xmlTree();
    explicit xmlTree(std::unique_ptr<xmltree::Data> data);
    xmlTree(xmlTree&&) noexcept;
    xmlTree& operator=(xmlTree&&) noexcept;
    ~xmlTree();

    xmlNode root() const;
    explicit operator bool() const { return static_cast<bool>(root()); }

  private:
    std::unique_ptr<xmltree::Data> data_;
};

// One namespace declaration to be written; an empty Prefix is the default namespace.
struct nsDecl {
    std::string_view Prefix;
    std::string_view URI;
};

// Prefix to namespace URI; the empty prefix is the default namespace. An
// absent prefix reads as bound to the empty string.
using xmlBindings = std::map<std::string, std::string>;

// Parses a document. Input without any element gives a tree without root and
// no error. Errors read "XML syntax error on line N: ...". The tree refers to
// `document`: its bytes must stay alive and unchanged while the tree is used
// (a temporary string is refused at compile time).
Result<xmlTree> parseXMLToDOM(std::string_view document);
inline Result<xmlTree> parseXMLToDOM(const char* document) {
    return parseXMLToDOM(std::string_view(document));
}
Result<xmlTree> parseXMLToDOM(std::string&& document) = delete;

// Depth-first searches in document order, a node before its children; text
// nodes are skipped; no node as the start finds nothing.
// An element with an attribute of local name `name` (exact) and value `value` (exact).
xmlNode findNodeByAttr(xmlNode node, std::string_view name, std::string_view value);
// An element whose local name equals `localName` ignoring case.
xmlNode findNodeByName(xmlNode node, std::string_view localName);
// An element with an attribute whose local name equals `name` ignoring case
// and whose value is not empty.
xmlNode findAnyNodeWithAttr(xmlNode node, std::string_view name);

// Appends the canonical form of `node` and its subtree to `out`. `inherited`
// holds the bindings that count as already declared around the node.
void c14nSerialize(xmlNode node, std::string& out, const xmlBindings& inherited);
// The same bytes handed to `sink` in order, in pieces of about 64 KiB, so a
// digest of a large element needs no buffer of its size.
void c14nSerialize(xmlNode node, const xmlBindings& inherited,
                   const std::function<void(std::string_view)>& sink);

// The two escapes of the canonical form: text (& < > CR) and attribute values
// (& < " TAB LF CR).
std::string c14nEscapeText(std::string_view s);
std::string c14nEscapeAttr(std::string_view s);

}  // namespace quilla
