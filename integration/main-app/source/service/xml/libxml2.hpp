// libxml2 for the agent's XML code, opened by the agent when it starts (see
// support/lazy_library.hpp): the token workers, started from the same
// executable, never load it nor the ICU it brings. Every libxml2 function the
// agent calls goes through this table: `libxml2().xmlFreeDoc(doc)`.
#pragma once

#include <libxml/c14n.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "support/error.hpp"

// Each entry has the type of the header's declaration; xmlFree is the
// library's deallocator variable, called as (*libxml2().xmlFree)(p).
#define QUILLA_LIBXML2_SYMBOLS(X) \
    X(xmlAddChild)                \
    X(xmlAllocOutputBuffer)       \
    X(xmlBufferContent)           \
    X(xmlBufferCreate)            \
    X(xmlBufferFree)              \
    X(xmlBufferLength)            \
    X(xmlC14NExecute)             \
    X(xmlCtxtReadMemory)          \
    X(xmlDocCopyNode)             \
    X(xmlDocGetRootElement)       \
    X(xmlDocSetRootElement)       \
    X(xmlFree)                    \
    X(xmlFreeDoc)                 \
    X(xmlFreeParserCtxt)          \
    X(xmlGetNoNsProp)             \
    X(xmlInitParser)              \
    X(xmlLastElementChild)        \
    X(xmlNewDoc)                  \
    X(xmlNewDocNode)              \
    X(xmlNewNs)                   \
    X(xmlNewParserCtxt)           \
    X(xmlNewProp)                 \
    X(xmlNodeAddContent)          \
    X(xmlNodeAddContentLen)       \
    X(xmlNodeGetContent)          \
    X(xmlOutputBufferClose)       \
    X(xmlOutputBufferGetContent)  \
    X(xmlOutputBufferGetSize)     \
    X(xmlReadMemory)              \
    X(xmlSaveClose)               \
    X(xmlSaveDoc)                 \
    X(xmlSaveToBuffer)            \
    X(xmlSetNs)                   \
    X(xmlStopParser)

namespace quilla {

struct LibXml2 {
#define QUILLA_LIBXML2_MEMBER(name) decltype(&::name) name = nullptr;
    QUILLA_LIBXML2_SYMBOLS(QUILLA_LIBXML2_MEMBER)
#undef QUILLA_LIBXML2_MEMBER
};

// The table. Only valid once openLibXml2() has succeeded: every use of
// libxml2 starts from a parse, and the parsers call openLibXml2() first.
const LibXml2& libxml2();

// Opens libxml2 and binds the table; the agent calls it when it starts. A
// failure ("cannot open libxml2.so.2: ...") fails the request that needed the
// library, and the next one tries again.
Status openLibXml2();

}  // namespace quilla
