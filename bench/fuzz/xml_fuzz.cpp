// libFuzzer target for the e-invoice tokenizer and canonical form and for the
// tax-declaration checks. The first line of an input is the sign path of the
// tax-declaration check, the rest the document. Built and run by
// bench/fuzz/run (ctest label "fuzz" of the fuzz build).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/esigner/xml.hpp"
#include "service/xml/tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto tree = quilla::parseXMLToDOM(in);
    if (tree && *tree) {
        quilla::xmlNode root = tree->root();
        std::string out;
        quilla::c14nSerialize(root, out, {});
        (void)quilla::findNodeByName(root, "dlhdon");
        (void)quilla::findAnyNodeWithAttr(root, "id");
        if (quilla::xmlNode n = quilla::findNodeByAttr(root, "Id", "_1")) {
            std::string part;
            quilla::c14nSerialize(n, part, {{"", "urn:x"}});
        }
    }
    size_t newline = in.find('\n');
    if (newline != std::string_view::npos) {
        auto checked = quilla::parseESignerXML(in.substr(newline + 1), in.substr(0, newline));
        if (checked) {
            (void)quilla::esCanonical(checked->signedElement);
        }
    }
    return 0;
}
