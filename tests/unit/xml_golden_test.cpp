// The e-invoice tree against the bytes it gave before: every document of
// tests/unit/data/xml_golden is parsed, every element of it serialised in the
// canonical form, the root also with inherited bindings, and the searches run
// from the root and from inside; the results must equal the .expected file
// next to the document byte for byte. The peers digest exactly these bytes.
//
// QUILLA_XML_GOLDEN_WRITE=1 writes the .expected files instead of comparing;
// do that only for a change of the canonical form that is meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/xml/tree.hpp"
#include "support/digest.hpp"
#include "support/helpers.hpp"

namespace quilla {
namespace {

const std::filesystem::path kGoldenDir =
    std::filesystem::path(QUILLA_TESTS_DIR) / "unit/data/xml_golden";

// Every element under `root` (the root first), in document order.
std::vector<xmlNode> elements(xmlNode root) {
    std::vector<xmlNode> out;
    std::vector<xmlNode> todo{root};
    while (!todo.empty()) {
        xmlNode n = todo.back();
        todo.pop_back();
        if (n.isText()) {
            continue;
        }
        out.push_back(n);
        std::vector<xmlNode> children(n.children().begin(), n.children().end());
        todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    return out;
}

// A title line with the size, then the bytes; past 512 bytes their SHA-256 instead.
void record(std::string& out, const std::string& title, std::string_view bytes) {
    out += title + " " + std::to_string(bytes.size()) + "\n";
    if (bytes.size() > 512) {
        out += "sha256 " + sha256Hex(bytes);
    } else {
        out.append(bytes);
    }
    out += "\n";
}

std::string results(const std::string& document) {
    std::string out;
    auto tree = parseXMLToDOM(document);
    if (!tree) {
        record(out, "error", tree.error().text());
        return out;
    }
    if (!*tree) {
        record(out, "no root", "");
        return out;
    }
    xmlNode root = tree->root();
    auto all = elements(root);
    auto indexOf = [&](xmlNode n) {
        auto it = std::find(all.begin(), all.end(), n);
        return !n ? std::string("none") : std::to_string(it - all.begin());
    };
    for (size_t i = 0; i < all.size(); ++i) {
        std::string canonical;
        c14nSerialize(all[i], canonical, {});
        record(out, "element " + std::to_string(i) + " " + std::string(all[i].name().Local),
               canonical);
    }
    const xmlBindings inherited[] = {
        {{"", "urn:x"}},
        {{"p", "urn:a"}, {"q", "urn:b"}, {"", ""}},
        {{"p", "urn:a"}, {"b", "urn:a"}, {"", "urn:a"}},
    };
    for (size_t i = 0; i < std::size(inherited); ++i) {
        std::string canonical;
        c14nSerialize(root, canonical, inherited[i]);
        record(out, "root with bindings " + std::to_string(i), canonical);
    }
    xmlNode inner = all.size() > 1 ? all[1] : root;
    for (xmlNode from : {root, inner}) {
        std::string where = from == root ? "root" : "element 1";
        for (const char* name : {"dlhdon", "b", "\xC4\x91\xC6\xA1n", "ss", "k", "x.y", "a"}) {
            record(out, "findNodeByName " + where + " " + name,
                   indexOf(findNodeByName(from, name)));
        }
        for (auto [name, value] : {std::pair{"Id", "_1"}, {"id", "_1"}, {"Id", ""}, {"B", "v"}}) {
            record(out, "findNodeByAttr " + where + " " + name + "=" + value,
                   indexOf(findNodeByAttr(from, name, value)));
        }
        for (const char* name : {"id", "b", "ID", "_z"}) {
            record(out, "findAnyNodeWithAttr " + where + " " + name,
                   indexOf(findAnyNodeWithAttr(from, name)));
        }
    }
    return out;
}

TEST(XmlGolden, EveryDocumentGivesTheBytesItGaveBefore) {
    bool write = std::getenv("QUILLA_XML_GOLDEN_WRITE") != nullptr;
    std::vector<std::filesystem::path> documents;
    for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
        if (entry.path().extension() == ".xml") {
            documents.push_back(entry.path());
        }
    }
    std::sort(documents.begin(), documents.end());
    ASSERT_GE(documents.size(), 200u);
    for (const auto& path : documents) {
        SCOPED_TRACE(path.filename().string());
        std::string got = results(test::readFile(path.string()));
        std::string expectedPath = path.string() + ".expected";
        if (write) {
            test::writeFile(expectedPath, got);
            continue;
        }
        EXPECT_EQ(got, test::readFile(expectedPath));
    }
}

}  // namespace
}  // namespace quilla
