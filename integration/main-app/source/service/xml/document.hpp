// XML documents on libxml2's tree: parsing text that comes from outside with
// its dangers shut off, canonical forms of a whole document or of a subtree,
// and writing a changed document back after the input's own declaration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/xml/libxml2.hpp"
#include "support/error.hpp"

namespace quilla {

// libxml2's types are written with a leading :: because the tree of
// service/xml/tree.hpp has an xmlNode of its own.
struct XmlDocFree {
    void operator()(xmlDoc* d) const { libxml2().xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Before any other libxml2 call: opens libxml2 when it is not open yet (the
// error says why it cannot be) and initialises its parser once.
Status initXmlParser();

// Limits of parseUntrustedXML.
inline constexpr size_t kXmlMaxAttributesPerTag = 1000;
inline constexpr size_t kXmlMaxNesting = 256;  // libxml2's own limit

// Parses a document from outside: UTF-8 only, no document type declaration
// (so no entity can expand), nothing fetched from the network, at most
// kXmlMaxNesting levels and kXmlMaxAttributesPerTag attributes in one tag
// (libxml2 compares a tag's attributes pairwise). Errors name the line.
Result<XmlDocPtr> parseUntrustedXML(std::string_view text);

// The canonical form of the nodes that `visible` admits (all when null) in
// the given libxml2 mode; with `defaultPrefixList` the exclusive form gets the
// inclusive prefix list "#default".
Result<std::string> canonicalForm(xmlDoc* doc, xmlC14NIsVisibleCallback visible, void* user,
                                  int mode, bool defaultPrefixList, bool withComments);

// A visibility callback admitting the subtree of the element `user`
// (attributes and namespace nodes included).
int insideSubtree(void* user, xmlNodePtr node, xmlNodePtr parent);

// The XML declaration of the input as it was written, with the blanks after it
// (a UTF-8 byte-order mark before it included); empty when there is none.
std::string_view xmlDeclarationOf(std::string_view input);

// The document in UTF-8 after the input's own declaration.
Result<std::string> writeXmlDocument(xmlDoc* doc, std::string_view input);

}  // namespace quilla
