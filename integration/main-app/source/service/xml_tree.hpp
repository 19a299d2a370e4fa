// A small XML element tree for the e-invoice signatures, and the canonical
// serialisation whose bytes the e-invoice peers digest. The tokenizer is our
// own: strict XML 1.0 in UTF-8, the five predefined entities only, attribute
// values kept as written (a literal tab or line feed stays), namespace prefixes
// resolved with an unresolved prefix kept as the namespace part. Nesting is
// bounded and nothing here recurses deeper than that bound.
//
// All functions are pure: they read their arguments and touch no shared state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quilla {

// The namespace that the prefix "xml" is always bound to.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Elements nested deeper than this are a parse error.
inline constexpr size_t kXmlMaxDepth = 1000;

// A qualified name: the namespace part as the tokenizer resolved it (a URI,
// the XML namespace, "xmlns" for a prefixed declaration, an unresolved prefix
// or empty) and the local name.
struct xmlName {
    std::string Space;
    std::string Local;
    bool operator==(const xmlName&) const = default;
};

struct xmlAttr {
    xmlName Name;
    std::string Value;
    bool operator==(const xmlAttr&) const = default;
};

// One node: an element (IsText false) or a text node (IsText true, Text never empty).
struct xmlNode {
    xmlName Name;
    std::vector<xmlAttr> Attrs;  // document order; namespace declarations included
    std::vector<xmlNode> Children;
    std::string Text;
    bool IsText = false;
};

// One namespace declaration to be written; an empty Prefix is the default namespace.
struct nsDecl {
    std::string Prefix;
    std::string URI;
};

// Prefix to namespace URI; the empty prefix is the default namespace. An
// absent prefix reads as bound to the empty string.
using xmlBindings = std::map<std::string, std::string>;

// Parses a document. Input without any element gives no root (nullptr) and no
// error. Errors read "XML syntax error on line N: ...".
Result<std::unique_ptr<xmlNode>> parseXMLToDOM(std::string_view document);

// Depth-first searches in document order, a node before its children; text
// nodes are skipped; nullptr as the start finds nothing.
// An element with an attribute of local name `name` (exact) and value `value` (exact).
const xmlNode* findNodeByAttr(const xmlNode* node, std::string_view name, std::string_view value);
// An element whose local name equals `localName` ignoring case.
const xmlNode* findNodeByName(const xmlNode* node, std::string_view localName);
// An element with an attribute whose local name equals `name` ignoring case
// and whose value is not empty.
const xmlNode* findAnyNodeWithAttr(const xmlNode* node, std::string_view name);

// Appends the canonical form of `node` and its subtree to `out`. `inherited`
// holds the bindings that count as already declared around the node.
void c14nSerialize(const xmlNode& node, std::string& out, const xmlBindings& inherited);

// The two escapes of the canonical form: text (& < > CR) and attribute values
// (& < " TAB LF CR).
std::string c14nEscapeText(std::string_view s);
std::string c14nEscapeAttr(std::string_view s);

}  // namespace quilla
