/*
 * Binds the libxml2 functions at run time into one table shared by the whole process; libxml2()
 * only reads what openLibXml2() has bound, so that call has to succeed first.
 */
#include "service/xml/libxml2.hpp"

#include "support/lazy_library.hpp"

namespace quilla {

namespace {

Result<LibXml2> bindLibXml2(const LazyLibrary& library) {
    LibXml2 table;
#define QUILLA_LIBXML2_BIND(name)                             \
    if (auto p = library.get<decltype(&::name)>(#name); !p) { \
        return std::unexpected(p.error());                    \
    } else {                                                  \
        table.name = *p;                                      \
    }
    // The first symbol that is missing ends the binding with its error, so no half-filled table is
    // handed out.
    QUILLA_LIBXML2_SYMBOLS(QUILLA_LIBXML2_BIND)
#undef QUILLA_LIBXML2_BIND
    return table;
}

const LibraryTable<LibXml2>& table() {
    static const LibraryTable<LibXml2> t("libxml2.so.2", bindLibXml2);
    return t;
}

}  // namespace

const LibXml2& libxml2() {
    // Reached only after openLibXml2() succeeded (a parse came first).
    static const LibXml2 none;
    const LibXml2* t = table().ifBound();
    return t != nullptr ? *t : none;
}

Status openLibXml2() {
    auto t = table().get();
    if (!t) {
        return std::unexpected(t.error());
    }
    return {};
}

}  // namespace quilla
