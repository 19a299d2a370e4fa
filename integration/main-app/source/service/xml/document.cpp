/*
 * Turns text into a libxml2 tree, gives the canonical bytes of a tree or of part of it, and writes
 * a changed tree back as text. Parsing starts the library first, then checks the raw text, then
 * runs the parser with two callbacks that leave their findings in a ParseReport hung on the parser
 * context. Canonical output is steered by a visibility callback such as insideSubtree. Writing
 * takes the XML declaration from the input text, because the tree is saved without one.
 */
#include "service/xml/document.hpp"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "support/strings.hpp"

namespace quilla {

namespace {

const char* C(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

struct XmlBufferFree {
    void operator()(xmlBuffer* b) const { libxml2().xmlBufferFree(b); }
};
struct ParserCtxtFree {
    void operator()(xmlParserCtxt* c) const { libxml2().xmlFreeParserCtxt(c); }
};

// The largest number of attributes (quoted values) in one tag.
size_t largestAttributeCount(std::string_view in) {
    size_t most = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end, size_t from) {
        // A missing end mark moves i to the end of the text, which ends the whole scan; the parser
        // then reports the error.
        size_t at = in.find(end, from);
        i = at == std::string_view::npos ? in.size() : at + end.size();
    };
    while (i < in.size()) {
        size_t lt = in.find('<', i);
        if (lt == std::string_view::npos) {
            break;
        }
        i = lt;
        std::string_view rest = in.substr(i);
        // Quotes and brackets inside comments, CDATA sections and processing instructions are no
        // attributes, so these are jumped over whole.
        if (rest.starts_with("<!--")) {
            skipPast("-->", i + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>", i + 9);
        } else if (rest.starts_with("<?")) {
            skipPast("?>", i + 2);
        } else {
            ++i;
            char quote = 0;
            size_t values = 0;
            while (i < in.size()) {
                char c = in[i++];
                // Inside a value only its own quote counts: <a t="x>y" u='z'> gives 2, while
                // stopping at the first > would give 1.
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                    ++values;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
            most = std::max(most, values);
        }
    }
    return most;
}

// What the parser reported: a DOCTYPE seen, and its first error.
struct ParseReport {
    bool doctype = false;
    std::string firstError;
};

// Called by the parser at a DOCTYPE, before its internal subset is read.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    // The flag tells parseUntrustedXML why the parse ended, and stopping here keeps the entity
    // declarations of the subset from being read.
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    static_cast<ParseReport*>(ctxt->_private)->doctype = true;
    libxml2().xmlStopParser(ctxt);
}

// Keeps the first error: the later ones follow from it.
void keepFirstError(void* ctx, xmlErrorPtr e) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* report = static_cast<ParseReport*>(ctxt->_private);
    if (e == nullptr || e->level < XML_ERR_ERROR || !report->firstError.empty()) {
        return;
    }
    std::string message = trimmed(e->message != nullptr ? e->message : "parse error");
    if (message.find("Excessive depth in document") != std::string::npos) {
        message = strformat("elements are nested deeper than %zu levels", kXmlMaxNesting);
    }
    report->firstError = strformat("line %d: %s", e->line, message.c_str());
}

}  // namespace

Status initXmlParser() {
    // A failed open returns before the once flag is touched, so a later call can still initialise
    // the parser.
    if (auto opened = openLibXml2(); !opened) {
        return opened;
    }
    static std::once_flag once;
    std::call_once(once, [] { libxml2().xmlInitParser(); });
    return {};
}

Result<XmlDocPtr> parseUntrustedXML(std::string_view text) {
    if (auto ready = initXmlParser(); !ready) {
        return std::unexpected(ready.error());
    }
    // The length is handed to libxml2 as an int, so a longer text would be cut or turn negative in
    // the cast.
    if (text.size() > INT_MAX) {
        return fail("the document is too large");
    }
    if (!isValidUtf8(text)) {
        return fail("the document is not UTF-8 text");
    }
    if (largestAttributeCount(text) > kXmlMaxAttributesPerTag) {
        return fail(strformat("a tag has more than %zu attributes", kXmlMaxAttributesPerTag));
    }
    std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(libxml2().xmlNewParserCtxt());
    if (!ctxt || ctxt->sax == nullptr) {
        return fail("XML parser unavailable");
    }
    ParseReport report;
    ctxt->_private = &report;
    ctxt->sax->internalSubset = refuseDoctype;
    ctxt->sax->serror = keepFirstError;
    XmlDocPtr doc(libxml2().xmlCtxtReadMemory(
        ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Tested before well-formedness, since stopping the parser also leaves the document incomplete
    // and would give a less exact error.
    if (report.doctype) {
        return fail("a document type declaration (DOCTYPE) is not accepted");
    }
    if (!doc || !ctxt->wellFormed) {
        return fail(report.firstError.empty() ? std::string("the document is not well-formed XML")
                                              : report.firstError);
    }
    // A null encoding means none was declared. Another encoding is refused even when the bytes are
    // valid UTF-8, because writeXmlDocument puts the input's declaration before UTF-8 output.
    if (doc->encoding != nullptr && toLowerAscii(C(doc->encoding)) != "utf-8") {
        return fail("the document must be encoded in UTF-8, not " + std::string(C(doc->encoding)));
    }
    if (libxml2().xmlDocGetRootElement(doc.get()) == nullptr) {
        return fail("the document has no root element");
    }
    return doc;
}

Result<std::string> canonicalForm(xmlDoc* doc, xmlC14NIsVisibleCallback visible, void* user,
                                  int mode, bool defaultPrefixList, bool withComments) {
    static const char* prefixes[] = {"#default", nullptr};
    std::unique_ptr<xmlOutputBuffer, decltype(&xmlOutputBufferClose)> out(
        libxml2().xmlAllocOutputBuffer(nullptr), libxml2().xmlOutputBufferClose);
    if (!out) {
        return fail("canonicalisation failed");
    }
    int rc = libxml2().xmlC14NExecute(
        doc, visible, user, mode,
        defaultPrefixList ? const_cast<xmlChar**>(reinterpret_cast<const xmlChar**>(prefixes))
                          : nullptr,
        withComments ? 1 : 0, out.get());
    if (rc < 0) {
        return fail("canonicalisation failed");
    }
    // The content belongs to the output buffer, so it is copied before that is closed.
    const xmlChar* content = libxml2().xmlOutputBufferGetContent(out.get());
    size_t size = libxml2().xmlOutputBufferGetSize(out.get());
    return std::string(C(content), size);
}

int insideSubtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
    const ::xmlNode* apex = static_cast<const ::xmlNode*>(user);
    const ::xmlNode* n = node;
    // A namespace node is an xmlNs, which has no parent link, so the climb starts from the element
    // passed beside it; attributes go the same way.
    if (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) {
        n = parent;
    }
    for (; n != nullptr; n = n->parent) {
        if (n == apex) {
            return 1;
        }
    }
    return 0;
}

std::string_view xmlDeclarationOf(std::string_view doc) {
    size_t start = doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::string_view rest = doc.substr(start);
    // The blank after the name keeps <?xml-stylesheet from being taken for a declaration.
    if (!rest.starts_with("<?xml") || rest.size() < 6 ||
        std::strchr(" \t\r\n", rest[5]) == nullptr) {
        return {};
    }
    size_t end = rest.find("?>");
    if (end == std::string_view::npos) {
        return {};
    }
    // With <?xml version="1.0"?> and a line feed, end goes from 19 to 21 and then to 22, so the
    // line break before the root is kept.
    end += 2;
    while (end < rest.size() && std::strchr(" \t\r\n", rest[end]) != nullptr) {
        ++end;
    }
    return doc.substr(0, start + end);
}

Result<std::string> writeXmlDocument(xmlDoc* doc, std::string_view input) {
    std::unique_ptr<xmlBuffer, XmlBufferFree> buf(libxml2().xmlBufferCreate());
    xmlSaveCtxt* save = libxml2().xmlSaveToBuffer(buf.get(), "UTF-8", XML_SAVE_NO_DECL);
    if (save == nullptr) {
        return fail("writing the signed XML failed");
    }
    long rc = libxml2().xmlSaveDoc(save, doc);
    // Closing flushes what is still pending into buf, so it comes before the buffer is read, and
    // before the error return so that save is freed either way.
    libxml2().xmlSaveClose(save);
    if (rc < 0) {
        return fail("writing the signed XML failed");
    }
    std::string out(xmlDeclarationOf(input));
    out.append(C(libxml2().xmlBufferContent(buf.get())),
               static_cast<size_t>(libxml2().xmlBufferLength(buf.get())));
    return out;
}

}  // namespace quilla
