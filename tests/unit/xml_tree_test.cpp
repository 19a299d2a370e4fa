/*
 * Exercises the XML tree end to end: documents are parsed by parseXMLToDOM, and the nodes reached
 * from the tree's root are checked directly, serialised by c14nSerialize or searched by name and
 * attribute. A parse result is tested in two steps, first for an error and then for a root,
 * because input with no element succeeds with an empty tree. The tests share no state, so they can
 * run in any order. Expected strings are exact bytes, so a change in attribute order, escaping or
 * namespace declarations shows up as a failure here.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <vector>

#include "service/xml/tree.hpp"

namespace quilla {
namespace {

// The empty binding map makes n the apex: nothing counts as declared above it, so a namespace its
// name needs is written on it even when an ancestor in the document declared it.
std::string canonical(xmlNode n) {
    std::string out;
    c14nSerialize(n, out, {});
    return out;
}

struct CanonicalCase {
    const char* name;
    std::string input;
    const char* element;  // serialise the first element of this name; empty: the root
    std::string expected;
};

// Attributes sort by namespace URI, then local name, not by prefix. In the case with p:y and
// xml:lang, b and z come first with no namespace, then lang, whose URI begins with "http", then
// p:y under "urn:p". An unresolved prefix such as q in q:a serves as the URI itself, so b goes
// before a.
TEST(XmlCanonical, GoldenBytes) {
    const CanonicalCase cases[] = {
        {"short empty element", "<a><b/><c /></a>", "", "<a><b></b><c></c></a>"},
        {"default namespace of the root on a child alone", "<r xmlns=\"urn:u\"><c><d>t</d></c></r>",
         "c", "<c xmlns=\"urn:u\"><d>t</d></c>"},
        {"prefix declared outside comes out unprefixed",
         "<p:r xmlns:p=\"urn:u\"><p:c a=\"1\"><p:d>t</p:d></p:c></p:r>", "c",
         "<c xmlns=\"urn:u\" a=\"1\"><d>t</d></c>"},
        {"declarations first, attributes by namespace then name",
         "<p:e xmlns:p=\"urn:p\" z=\"1\" b=\"2\" xml:lang=\"vi\" p:y=\"3\"/>", "",
         "<p:e xmlns:p=\"urn:p\" b=\"2\" z=\"1\" lang=\"vi\" p:y=\"3\"></p:e>"},
        {"re-declared binding dropped", "<r xmlns=\"urn:u\"><c xmlns=\"urn:u\"/></r>", "",
         "<r xmlns=\"urn:u\"><c></c></r>"},
        {"empty default under a default is written",
         "<r xmlns=\"urn:u\"><c xmlns=\"\"><d/></c></r>", "",
         "<r xmlns=\"urn:u\"><c xmlns=\"\"><d></d></c></r>"},
        {"empty default on the apex is not written", "<r xmlns=\"\"><c/></r>", "",
         "<r><c></c></r>"},
        {"unused prefixed declaration is kept", "<r xmlns:q=\"urn:q\"/>", "",
         "<r xmlns:q=\"urn:q\"></r>"},
        {"CR LF becomes LF, a CR reference stays", "<r>a\r\nb\rc&#xD;d</r>", "",
         "<r>a\nb\nc&#xD;d</r>"},
        {"comments and processing instructions dropped", "<r>a<!-- x --><?pi y?>b</r>", "",
         "<r>ab</r>"},
        {"literal tab and LF in an attribute kept", "<r a=\"x\ty\nz\r\nw\"/>", "",
         "<r a=\"x&#x9;y&#xA;z&#xA;w\"></r>"},
        {"unresolved attribute prefix sorts as its namespace part, written bare",
         "<r q:a=\"1\" b=\"2\"/>", "", "<r b=\"2\" a=\"1\"></r>"},
        {"unresolved element prefix becomes the default namespace", "<q:r><q:c/></q:r>", "",
         "<r xmlns=\"q\"><c></c></r>"},
        {"unprefixed element takes a prefix bound to its namespace",
         "<r xmlns=\"urn:u\" xmlns:p=\"urn:u\"><c/></r>", "",
         "<p:r xmlns=\"urn:u\" xmlns:p=\"urn:u\"><p:c></p:c></p:r>"},
        {"predefined entities and escapes",
         "<r a=\"&lt;&amp;&quot;&apos;&gt;\">&lt;&amp;&gt;&quot;&apos;</r>", "",
         "<r a=\"&lt;&amp;&quot;'>\">&lt;&amp;&gt;\"'</r>"},
        {"CDATA is text", "<r>x<![CDATA[<y>&]]>z</r>", "", "<r>x&lt;y&gt;&amp;z</r>"},
        {"character references", "<r a=\"&#9;\">&#65;&#x42;&#x1F600;</r>", "",
         "<r a=\"&#x9;\">AB\xF0\x9F\x98\x80</r>"},
        {"character references with leading zeros",
         "<r a=\"&#x0000000000000009;\">&#x00000000000041;&#00000000000000066;&#x" +
             std::string(200, '0') + "43;</r>",
         "", "<r a=\"&#x9;\">ABC</r>"},
        {"]] and > apart in text, ]]> inside CDATA and attributes",
         "<r a=\"]]>\">]]&gt;]<![CDATA[]]]]><![CDATA[>]]></r>", "",
         "<r a=\"]]>\">]]&gt;]]]&gt;</r>"},
        {"declaration, doctype and text outside the root dropped",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE r [<!ELEMENT r ANY>]>"
         "\n<r> <c/> </r>\n<!-- end -->",
         "", "<r> <c></c> </r>"},
        {"attribute in the XML namespace under a default namespace",
         "<r xmlns=\"urn:u\" xml:space=\"preserve\" id=\"1\"/>", "",
         "<r xmlns=\"urn:u\" id=\"1\" space=\"preserve\"></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = parseXMLToDOM(c.input);
        // Two checks are needed: this one rules out a parse error, the next one a document without
        // an element.
        ASSERT_TRUE(root) << root.error().text();
        ASSERT_TRUE(*root);
        xmlNode n =
            std::string(c.element).empty() ? root->root() : findNodeByName(root->root(), c.element);
        // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT below
        // reports a mismatch and goes on to the next case.
        ASSERT_TRUE(n);
        EXPECT_EQ(canonical(n), c.expected);
    }
}

TEST(XmlCanonical, InheritedMapCountsAsDeclared) {
    auto root = parseXMLToDOM("<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><p:c/></r>");
    ASSERT_TRUE(root && *root);
    std::string out;
    // Both pairs repeat what r declares itself, so neither xmlns attribute is written again and
    // p:c can still use its prefix.
    xmlBindings inherited{{"", "urn:u"}, {"p", "urn:p"}};
    c14nSerialize(root->root(), out, inherited);
    EXPECT_EQ(out, "<r><p:c></p:c></r>");
    // The serialiser must leave the caller's map as it was, whatever bindings it adds while
    // descending.
    EXPECT_EQ(inherited.size(), 2u);
}

TEST(XmlCanonical, Escapes) {
    // Text keeps quotes, LF and tab as they are. CR becomes a reference, since a literal one would
    // be read back as LF.
    EXPECT_EQ(c14nEscapeText("&<>\"'\r\n\t"), "&amp;&lt;&gt;\"'&#xD;\n\t");
    // Attribute values differ from text: > stays bare, while the double quote, LF and tab are
    // escaped, because the value is delimited by double quotes and XML attribute normalisation
    // would turn literal LF and tab into spaces.
    EXPECT_EQ(c14nEscapeAttr("&<>\"'\r\n\t"), "&amp;&lt;>&quot;'&#xD;&#xA;&#x9;");
}

TEST(XmlParse, NoElementIsNoRootAndNoError) {
    for (const char* input : {"", "  \n", "<?xml version=\"1.0\"?><!-- only a comment -->"}) {
        auto root = parseXMLToDOM(input);
        ASSERT_TRUE(root) << root.error().text();
        EXPECT_FALSE(*root);
    }
}

TEST(XmlParse, ASecondTopLevelElementReplacesTheRoot) {
    auto root = parseXMLToDOM("<a/><b/>");
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(root->root().name().Local, "b");
}

TEST(XmlParse, NamesAndTextNodes) {
    auto root = parseXMLToDOM(
        "<p:r xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:a=\"1\" b=\"2\" xml:lang=\"vi\" "
        "xmlns:e=\"\"><c>x<![CDATA[y]]>z</c><e:f/></p:r>");
    ASSERT_TRUE(root && *root);
    xmlNode r = root->root();
    EXPECT_EQ(r.name(), (xmlName{"urn:p", "r"}));
    auto attrs = r.attrs();
    ASSERT_EQ(attrs.size(), 6u);
    // Declarations stay in the attribute list, in document order with the others. A prefixed one
    // has "xmlns" as its namespace and the prefix as its local name; the default one on the next
    // line has no namespace and the local name "xmlns".
    EXPECT_EQ(attrs[0], (xmlAttr{{"xmlns", "p"}, "urn:p"}));
    EXPECT_EQ(attrs[1], (xmlAttr{{"", "xmlns"}, "urn:d"}));
    EXPECT_EQ(attrs[2], (xmlAttr{{"urn:p", "a"}, "1"}));
    // The default namespace urn:d does not apply to attributes, so an unprefixed one has an empty
    // namespace, unlike the unprefixed element c below.
    EXPECT_EQ(attrs[3], (xmlAttr{{"", "b"}, "2"}));
    EXPECT_EQ(attrs[4], (xmlAttr{{kXmlNamespace, "lang"}, "vi"}));
    EXPECT_EQ(attrs[5], (xmlAttr{{"xmlns", "e"}, ""}));
    std::vector<xmlNode> children(r.children().begin(), r.children().end());
    ASSERT_EQ(children.size(), 2u);
    xmlNode c = children[0];
    EXPECT_EQ(c.name(), (xmlName{"urn:d", "c"}));
    std::vector<xmlNode> texts(c.children().begin(), c.children().end());
    ASSERT_EQ(texts.size(), 3u);  // chunks around CDATA stay separate
    EXPECT_TRUE(texts[1].isText());
    EXPECT_EQ(texts[1].text(), "y");
    EXPECT_EQ(texts[1].name(), xmlName{});
    EXPECT_TRUE(texts[1].attrs().empty());
    EXPECT_TRUE(texts[1].children().empty());
    // text() on an element is empty even when it has text children; their content has to be read
    // from the text nodes.
    EXPECT_EQ(c.text(), "");
    EXPECT_EQ(children[1].name(), (xmlName{"", "f"}));  // bound to the empty string
}

TEST(XmlParse, Refusals) {
    // The second member is only a fragment of the message. Numeric references are judged by value:
    // leading zeros do not hide 110000, one past the last code point U+10FFFF, and the 23-digit
    // number must not wrap round into a valid one. Of the byte cases, C3 28 lacks a continuation
    // byte, ED A0 80 encodes the surrogate U+D800, and C0 AF is an overlong form of "/".
    const std::pair<std::string, const char*> cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", "only UTF-8"},
        {"<?xml version=\"1.1\"?><r/>", "unsupported XML version"},
        {"<r>&nbsp;</r>", "invalid character entity &nbsp;"},
        {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "invalid character entity &e;"},
        {"<r>&amp</r>", "invalid character entity"},
        {"<r>&#0;</r>", "invalid character entity"},
        {"<r>&#xD800;</r>", "invalid character entity"},
        {"<r>&#x110000;</r>", "invalid character entity"},
        {"<r>&#x000000000000000110000;</r>", "invalid character entity"},
        {"<r>&#99999999999999999999999;</r>", "invalid character entity"},
        {"<r>&#x;</r>", "invalid character entity &#x;"},
        {"<r>&#X41;</r>", "invalid character entity &#X"},
        {"<r>&#12a;</r>", "invalid character entity &#12a"},
        {"<r>&#65", "invalid character entity (no semicolon)"},
        {"<r>a]]>b</r>", "unescaped ]]> not in CDATA section"},
        {"<r>]]></r>", "unescaped ]]> not in CDATA section"},
        {"<r></s>", "element <r> closed by </s>"},
        {"<r><c>", "unexpected EOF"},
        {"</r>", "unexpected end element"},
        {"<r>\xC3\x28</r>", "invalid UTF-8"},
        {"<r>\xED\xA0\x80</r>", "invalid UTF-8"},
        {"<r>\xC0\xAF</r>", "invalid UTF-8"},
        {"<r>\x01</r>", "illegal character code U+0001"},
        {"<r a=\"1\" a=\"2\"/>", "duplicate attribute a"},
        {"<r a=1/>", "unquoted or missing attribute value"},
        {"<r a=\"<\"/>", "unescaped <"},
        {"<r a=\"1\"b=\"2\"/>", "expected white space"},
        {"<r><!-- open", "unexpected EOF in comment"},
        {"<r a:b:c=\"1\"/>", "invalid XML name"},
        {"<1r/>", "expected a name"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        auto root = parseXMLToDOM(input);
        ASSERT_FALSE(root);
        EXPECT_NE(root.error().text().find(text), std::string::npos) << root.error().text();
        EXPECT_TRUE(root.error().text().starts_with("XML syntax error on line "));
    }
}

TEST(XmlParse, ErrorNamesTheLine) {
    auto root = parseXMLToDOM("<r>\n<c>\n</r>");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), "XML syntax error on line 3: element <c> closed by </r>");
}

// Builds a well-formed chain with one element per level: nested(2) gives "<a><a></a></a>".
std::string nested(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
        s += "<a>";
    }
    for (size_t i = 0; i < depth; ++i) {
        s += "</a>";
    }
    return s;
}

TEST(XmlParse, DepthIsBounded) {
    std::string deepest = nested(kXmlMaxDepth);
    auto ok = parseXMLToDOM(deepest);
    ASSERT_TRUE(ok) << ok.error().text();
    std::string out;
    c14nSerialize(ok->root(), out, {});
    // Each level comes out as "<a>" and "</a>", 3 + 4 = 7 bytes, so the serialiser must handle the
    // full permitted depth too.
    EXPECT_EQ(out.size(), kXmlMaxDepth * 7);

    std::string tooDeep = nested(kXmlMaxDepth + 1);
    auto deep = parseXMLToDOM(tooDeep);
    ASSERT_FALSE(deep);
    // The number is spelled out here, so a change of kXmlMaxDepth also needs a change to this
    // text.
    EXPECT_NE(deep.error().text().find("nested deeper than 1000"), std::string::npos);

    // Far deeper input (and unclosed) ends with the same error, not a crash.
    std::string unclosed;
    for (int i = 0; i < 500'000; ++i) {
        unclosed += "<a>";
    }
    auto huge = parseXMLToDOM(unclosed);
    ASSERT_FALSE(huge);
    // The depth error has to come first: reading on to the end would report an unexpected EOF
    // instead.
    EXPECT_NE(huge.error().text().find("nested deeper than"), std::string::npos);
}

TEST(XmlParse, ADocumentPastTheLimitIsRefusedUnread) {
    // Pages that are never touched: the parser refuses before it reads a byte.
    size_t size = kXmlMaxDocument + 1;
    // The anonymous, unreserved mapping takes address space but no memory until a page is touched,
    // so an input of over 1 GiB costs almost nothing.
    void* pages =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto tree = parseXMLToDOM(std::string_view(static_cast<const char*>(pages), size));
    ::munmap(pages, size);
    // The pages are unmapped before the assertions, so a failing one cannot leak them; the error
    // text read below therefore must not point into the input.
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(),
              "XML syntax error on line 1: document larger than 1073741824 bytes");
}

TEST(XmlParse, NamespacesChangingOnEveryElement) {
    // Every element declares its own default namespace: names are resolved
    // anew each time and the tree stays linear in the document.
    std::string doc = "<r>";
    for (int i = 0; i < 20'000; ++i) {
        doc += "<c xmlns=\"urn:" + std::to_string(i % 7) + "\"><d/></c>";
    }
    doc += "</r>";
    auto tree = parseXMLToDOM(doc);
    ASSERT_TRUE(tree && *tree);
    std::vector<xmlNode> children(tree->root().children().begin(), tree->root().children().end());
    ASSERT_EQ(children.size(), 20'000u);
    // Child 12 was given 12 % 7 = 5, hence urn:5; its d declares nothing and inherits the same
    // namespace.
    EXPECT_EQ(children[12].name(), (xmlName{"urn:5", "c"}));
    EXPECT_EQ((*children[12].children().begin()).name(), (xmlName{"urn:5", "d"}));
    std::string out;
    // The inherited default equals the one c declares, so the xmlns attribute is dropped from the
    // output.
    c14nSerialize(children[12], out, {{"", "urn:5"}});
    EXPECT_EQ(out, "<c><d></d></c>");
}

// Guards the cost of the duplicate check and the sort: comparing 200,000 names pairwise would take
// about 20 billion steps.
TEST(XmlParse, HugeAttributeCount) {
    std::string doc = "<r";
    for (int i = 0; i < 200'000; ++i) {
        doc += " a" + std::to_string(i) + "=\"v\"";
    }
    doc += "/>";
    auto root = parseXMLToDOM(doc);
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(root->root().attrs().size(), 200'000u);
    std::string out;
    c14nSerialize(root->root(), out, {});
    // Names sort as bytes, not as numbers, so a10 follows a1 and precedes a2.
    EXPECT_TRUE(out.starts_with("<r a0=\"v\" a1=\"v\" a10=\"v\""));

    // Inserts just before the closing "/>", so the second a7 is far from the first and must still
    // be refused as a duplicate.
    doc.insert(doc.size() - 2, " a7=\"w\"");
    EXPECT_FALSE(parseXMLToDOM(doc));
}

TEST(XmlSearch, ByNameAttrAndAnyAttr) {
    auto root = parseXMLToDOM(
        "<HDon xmlns:p=\"urn:p\"><DLHDon id=\"_1\"><x p:Id=\"_1\"/></DLHDon>"
        "<y Id=\"\"><z ID=\"k\"/></y><\xC4\x90\xC6\xA0N/></HDon>");
    ASSERT_TRUE(root && *root);
    xmlNode r = root->root();
    xmlNode dl = findNodeByName(r, "dlhdon");
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl.name().Local, "DLHDon");
    // The attribute name is matched by exact case and by local part alone: DLHDon is passed over
    // because it has "id", and x matches through p:Id.
    xmlNode byId = findNodeByAttr(r, "Id", "_1");
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId.name().Local, "x");
    EXPECT_FALSE(findNodeByAttr(r, "Id", "_2"));
    EXPECT_EQ(findNodeByAttr(r, "id", "_1"), dl);
    // This search ignores case but wants a non-empty value: y has an empty Id, so the result is z
    // with ID="k".
    xmlNode any = findAnyNodeWithAttr(findNodeByName(r, "y"), "id");
    ASSERT_TRUE(any);
    EXPECT_EQ(any.name().Local, "z");
    // The document has the upper-case letters, so the case folding of names must reach beyond
    // ASCII.
    xmlNode vn = findNodeByName(r, "\xC4\x91\xC6\xA1n");  // lower-case "đơn"
    ASSERT_TRUE(vn);
    // A null start node is allowed in the three searches and gives a null result.
    EXPECT_FALSE(findNodeByName(xmlNode(), "x"));
    EXPECT_FALSE(findNodeByAttr(xmlNode(), "Id", "_1"));
    EXPECT_FALSE(findAnyNodeWithAttr(xmlNode(), "Id"));
}

}  // namespace
}  // namespace quilla
