/*
 * Turns the bytes of an XML document into nodes held in memory, searches them, and writes a node
 * back out in canonical form. A parser object makes one check over the whole input and then one
 * pass from tag to tag, keeping a stack of open elements, the namespace bindings in force and the
 * children gathered so far at each depth. Names leave the parser with their prefix already
 * replaced by a namespace URI where one is bound. The searches walk the nodes with an explicit
 * stack. The serialiser ignores the prefixes of the source and picks new ones from the bindings it
 * passes down from parent to child.
 */
#include "service/xml_tree.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "support/codec.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

// Serves in two places of a split name: xmlns:p splits into the prefix xmlns and the local name p,
// while a plain xmlns has an empty prefix and xmlns as its local name. Both forms are tested
// wherever declarations are told from ordinary attributes.
constexpr std::string_view kXmlnsPrefix = "xmlns";

// Applied to the raw document and again to the value of a character reference, so &#0; or a
// surrogate such as &#xD800; is refused just as the raw character would be.
bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The colon counts as a name character here; splitName decides later what a colon means. The gaps
// at 0xD7 and 0xF7 leave out the multiplication and division signs.
bool isNameStartChar(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, hyphen and dot may continue a name but not start it: a1 is a name, 1a is not.
bool isNameChar(uint32_t c) {
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of a pseudo-attribute (version, encoding) of an XML declaration.
std::string declParam(std::string_view content, std::string_view key) {
    size_t at = 0;
    while ((at = content.find(key, at)) != std::string_view::npos) {
        bool boundary = at == 0 || isSpace(content[at - 1]);
        size_t i = at + key.size();
        // The search position moves past this match before any test, so a later continue goes on
        // behind it and the loop ends. A match inside a longer word, such as version in xversion,
        // fails the boundary test and is passed over.
        at = i;
        if (!boundary) {
            continue;
        }
        while (i < content.size() && isSpace(content[i])) {
            ++i;
        }
        if (i >= content.size() || content[i] != '=') {
            continue;
        }
        ++i;
        while (i < content.size() && isSpace(content[i])) {
            ++i;
        }
        if (i >= content.size() || (content[i] != '"' && content[i] != '\'')) {
            return "";
        }
        char q = content[i];
        size_t end = content.find(q, i + 1);
        if (end == std::string_view::npos) {
            return "";
        }
        return std::string(content.substr(i + 1, end - i - 1));
    }
    return "";
}

// Holds the state of one parse. pos_ is the next unread byte and also the place an error is
// reported for, so code that jumps ahead must set it before it calls syntax().
class Parser {
  public:
    explicit Parser(std::string_view in) : in_(in) {}

    Result<std::unique_ptr<xmlNode>> run() {
        // This runs before anything else, so the later steps can rely on valid UTF-8. They stop at
        // ASCII bytes or after whole characters, which keeps pos_ on a character boundary.
        if (auto s = checkCharacters(); !s) {
            return std::unexpected(s.error());
        }
        while (pos_ < in_.size()) {
            // text() stops at the next < and markup() consumes a whole tag, comment, section or
            // directive, so each round moves pos_ forward or ends with an error.
            Status s = in_[pos_] == '<' ? markup() : text();
            if (!s) {
                return std::unexpected(s.error());
            }
        }
        if (!stack_.empty()) {
            return fail(syntax("unexpected EOF"));
        }
        return std::move(root_);
    }

  private:
    // An element whose end tag is still to come. rawName is the name as written, prefix included,
    // for comparison with the end tag; undoMark is the length of undo_ before this element's own
    // declarations.
    struct Open {
        xmlNode* node;
        std::string_view rawName;
        size_t undoMark;
    };
    // What a prefix meant before a declaration replaced it. With had false the prefix was unbound,
    // and close() must erase it instead of restoring old.
    struct Undo {
        std::string prefix;
        bool had;
        std::string old;
    };

    Error syntax(const std::string& msg) const {
        size_t upto = std::min(pos_, in_.size());
        long line = 1 + std::count(in_.begin(), in_.begin() + static_cast<long>(upto), '\n');
        return Error(strformat("XML syntax error on line %ld: %s", line, msg.c_str()));
    }

    // Every character of the document must be valid UTF-8 and a character of XML.
    Status checkCharacters() {
        for (size_t i = 0; i < in_.size();) {
            auto ch = decodeUtf8(in_, i);
            if (!ch) {
                pos_ = i;
                return fail(syntax("invalid UTF-8"));
            }
            if (!isXmlChar(ch->codePoint)) {
                pos_ = i;
                return fail(syntax(strformat("illegal character code U+%04X",
                                             static_cast<unsigned>(ch->codePoint))));
            }
            i += ch->length;
        }
        return {};
    }

    // pos_ may equal the input's size, which gives an empty view and false, but must not exceed
    // it, because substr would then throw.
    bool lookingAt(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) {
            ++pos_;
        }
    }

    // Returns a view of the input and leaves pos_ on the first character that cannot continue the
    // name. The result is never empty: a missing name is an error, with its own message at the end
    // of the input.
    Result<std::string_view> name() {
        size_t start = pos_;
        bool first = true;
        while (pos_ < in_.size()) {
            auto ch = decodeUtf8(in_, pos_);
            if (!ch || !(first ? isNameStartChar(ch->codePoint) : isNameChar(ch->codePoint))) {
                break;
            }
            pos_ += ch->length;
            first = false;
        }
        if (first) {
            if (pos_ >= in_.size()) {
                return fail(syntax("unexpected EOF"));
            }
            return fail(syntax("expected a name"));
        }
        return in_.substr(start, pos_ - start);
    }

    // Space holds the bare prefix until translate() replaces it. The name a:b gives a and b; a
    // colon at either end is no separator, so :b stays whole as a local name; a:b:c is refused.
    Result<xmlName> splitName(std::string_view raw) {
        size_t colon = raw.find(':');
        if (colon != std::string_view::npos && raw.find(':', colon + 1) != std::string_view::npos) {
            return fail(syntax("invalid XML name: " + std::string(raw)));
        }
        if (colon == std::string_view::npos || colon == 0 || colon == raw.size() - 1) {
            return xmlName{"", std::string(raw)};
        }
        return xmlName{std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
    }

    // Decodes a reference after '&'; pos_ is at the '&'. A character reference
    // may carry any number of leading zeros; its value is bounded as it is read.
    Status reference(std::string& out) {
        // For &#x41; the digits start three bytes after the ampersand, cp becomes 4 and then 0x41,
        // and pos_ ends behind the semicolon. On failure pos_ stays at the ampersand, so the error
        // names the line of the reference.
        size_t i = pos_ + 1;
        if (i < in_.size() && in_[i] == '#') {
            bool hex = i + 1 < in_.size() && in_[i + 1] == 'x';
            size_t start = i + (hex ? 2 : 1);
            size_t end = start;
            uint32_t cp = 0;
            bool ok = true;
            for (; end < in_.size() && in_[end] != ';'; ++end) {
                int d = hex ? hexDigitValue(in_[end]) : -1;
                if (!hex && in_[end] >= '0' && in_[end] <= '9') {
                    d = in_[end] - '0';
                }
                if (d < 0) {
                    break;
                }
                ok = ok && cp <= 0x10FFFF;  // stays within 32 bits: at most 0x10FFFF * 16 + 15
                cp = ok ? cp * (hex ? 16 : 10) + static_cast<uint32_t>(d) : cp;
            }
            if (end >= in_.size()) {
                return fail(syntax("invalid character entity (no semicolon)"));
            }
            // The quoted part runs through the byte at end, so the message shows the character
            // that broke the number.
            if (in_[end] != ';') {
                return fail(syntax("invalid character entity &" +
                                   std::string(in_.substr(pos_ + 1, end - pos_))));
            }
            std::string_view ref = in_.substr(pos_ + 1, end - pos_ - 1);
            // A reference without digits, such as &#; or &#x;, has end equal to start. ok is
            // tested before a digit is added, so the last digit can still lift cp above 0x10FFFF
            // with ok true; isXmlChar catches that case.
            if (end == start || !ok || !isXmlChar(cp)) {
                return fail(syntax("invalid character entity &" + std::string(ref) + ";"));
            }
            appendUtf8(out, static_cast<char32_t>(cp));
            pos_ = end + 1;
            return {};
        }
        // A semicolon more than 16 bytes away counts as missing. A bare ampersand in running text
        // therefore gets the message about the semicolon and not a long quotation of what follows
        // it.
        size_t semi = in_.find(';', i);
        if (semi == std::string_view::npos || semi - i > 16) {
            return fail(syntax("invalid character entity (no semicolon)"));
        }
        std::string_view ref = in_.substr(i, semi - i);
        if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "amp") {
            out += '&';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref == "quot") {
            out += '"';
        } else {
            return fail(syntax("invalid character entity &" + std::string(ref) + ";"));
        }
        pos_ = semi + 1;
        return {};
    }

    // Appends raw characters with every CR LF pair and lone CR turned into LF.
    static void appendLines(std::string& out, std::string_view raw, bool& afterCR) {
        // The caller owns afterCR because attrValue passes one byte at a time and a CR LF pair
        // then spans two calls. For a CR LF b, the CR writes a line feed and sets the flag, the LF
        // is dropped, and b clears the flag.
        for (char c : raw) {
            if (c == '\r') {
                out += '\n';
                afterCR = true;
                continue;
            }
            if (!(c == '\n' && afterCR)) {
                out += c;
            }
            afterCR = false;
        }
    }

    // Text outside an element and empty text make no node. Neighbouring pieces are not joined: an
    // a, a CDATA section holding b, and a c become three text nodes, which serialise to the same
    // bytes as one.
    void charData(std::string data) {
        if (stack_.empty() || data.empty()) {
            return;
        }
        xmlNode t;
        t.IsText = true;
        t.Text = std::move(data);
        scratch_[stack_.size() - 1].push_back(std::move(t));
    }

    Status text() {
        std::string data;
        bool afterCR = false;
        while (pos_ < in_.size() && in_[pos_] != '<') {
            if (in_[pos_] == '&') {
                if (auto s = reference(data); !s) {
                    return s;
                }
                // A reference ends the run of raw characters. If the flag stayed set, a raw CR,
                // then &#65;, then a raw LF would lose the LF, although the two are no longer a
                // pair.
                afterCR = false;
                continue;
            }
            size_t end = in_.find_first_of("<&", pos_);
            if (end == std::string_view::npos) {
                end = in_.size();
            }
            std::string_view raw = in_.substr(pos_, end - pos_);
            // The search covers one raw run, which ends at an ampersand, so ]]&gt; is accepted
            // while a literal ]]> is not. pos_ moves to the match first, so that the error reports
            // its line.
            if (size_t at = raw.find("]]>"); at != std::string_view::npos) {
                pos_ += at;
                return fail(syntax("unescaped ]]> not in CDATA section"));
            }
            appendLines(data, raw, afterCR);
            pos_ = end;
        }
        charData(std::move(data));
        return {};
    }

    Status markup() {
        // The order of these tests matters. Comments and CDATA sections also begin with <! and
        // would be read as directives if that shorter test came first.
        if (lookingAt("<?")) {
            return processingInstruction();
        }
        if (lookingAt("<!--")) {
            // The search starts behind the four opening bytes, so the hyphens of <!--> cannot
            // serve as its own end.
            size_t end = in_.find("-->", pos_ + 4);
            if (end == std::string_view::npos) {
                pos_ = in_.size();
                return fail(syntax("unexpected EOF in comment"));
            }
            pos_ = end + 3;
            return {};
        }
        if (lookingAt("<![CDATA[")) {
            size_t end = in_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) {
                pos_ = in_.size();
                return fail(syntax("unexpected EOF in CDATA section"));
            }
            // References stay undecoded in a CDATA section, so &lt; remains four characters, but
            // line ends are normalised as in ordinary text.
            std::string data;
            bool afterCR = false;
            appendLines(data, in_.substr(pos_ + 9, end - pos_ - 9), afterCR);
            pos_ = end + 3;
            charData(std::move(data));
            return {};
        }
        if (lookingAt("<!")) {
            return directive();
        }
        if (lookingAt("</")) {
            return endTag();
        }
        return startTag();
    }

    Status processingInstruction() {
        pos_ += 2;
        auto target = name();
        if (!target) {
            return std::unexpected(target.error());
        }
        size_t end = in_.find("?>", pos_);
        if (end == std::string_view::npos) {
            pos_ = in_.size();
            return fail(syntax("unexpected EOF in processing instruction"));
        }
        // The target must be followed by white space or directly by the closing ?>; anything else,
        // such as <?a+b?>, is refused.
        if (pos_ < end && !isSpace(in_[pos_])) {
            return fail(syntax("invalid processing instruction"));
        }
        std::string_view content = in_.substr(pos_, end - pos_);
        // declParam returns an empty string for an absent parameter, and that passes both checks.
        // Another encoding is an error because the bytes have already been read as UTF-8. The
        // instruction itself leaves no node.
        if (*target == "xml") {
            std::string version = declParam(content, "version");
            if (!version.empty() && version != "1.0") {
                return fail(syntax("unsupported XML version " + version));
            }
            std::string encoding = declParam(content, "encoding");
            if (!encoding.empty() && toLowerAscii(encoding) != "utf-8") {
                return fail(syntax("unsupported encoding " + encoding + " (only UTF-8 is read)"));
            }
        }
        pos_ = end + 2;
        return {};
    }

    // <!DOCTYPE ...> and other directives are read over (quotes, nested
    // brackets and comments inside them respected) and dropped.
    Status directive() {
        pos_ += 2;
        if (lookingAt("[")) {
            return fail(syntax("invalid <![ section"));
        }
        // Counts open angle brackets, starting with the directive's own. In <!DOCTYPE a [<!ENTITY
        // b "c>">]> the inner < raises depth to 2, the quoted > is skipped, and the last two >
        // bring it to 0. Entities declared here are not stored, so a reference to b still fails.
        int depth = 1;
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c == '"' || c == '\'') {
                size_t end = in_.find(c, pos_ + 1);
                if (end == std::string_view::npos) {
                    break;
                }
                pos_ = end + 1;
                continue;
            }
            // A comment is skipped as a whole before its characters are looked at one by one;
            // otherwise an apostrophe inside it would open a quoted string and hide the end of the
            // directive.
            if (lookingAt("<!--")) {
                size_t end = in_.find("-->", pos_ + 4);
                if (end == std::string_view::npos) {
                    break;
                }
                pos_ = end + 3;
                continue;
            }
            ++pos_;
            if (c == '<') {
                ++depth;
            } else if (c == '>' && --depth == 0) {
                return {};
            }
        }
        pos_ = in_.size();
        return fail(syntax("unexpected EOF in directive"));
    }

    Status endTag() {
        pos_ += 2;
        auto raw = name();
        if (!raw) {
            return std::unexpected(raw.error());
        }
        skipSpace();
        if (pos_ >= in_.size()) {
            return fail(syntax("unexpected EOF"));
        }
        if (in_[pos_] != '>') {
            return fail(syntax("invalid characters between </" + std::string(*raw) + " and >"));
        }
        ++pos_;
        if (stack_.empty()) {
            return fail(syntax("unexpected end element </" + std::string(*raw) + ">"));
        }
        // Names are compared as written. An element opened as a:x must be closed as a:x, even if
        // another prefix is bound to the same namespace.
        if (stack_.back().rawName != *raw) {
            return fail(syntax("element <" + std::string(stack_.back().rawName) + "> closed by </" +
                               std::string(*raw) + ">"));
        }
        close();
        return {};
    }

    // Expects pos_ at the opening quote and leaves it behind the closing one. A > and the other
    // kind of quote are ordinary characters inside the value.
    Result<std::string> attrValue() {
        if (pos_ >= in_.size()) {
            return fail(syntax("unexpected EOF"));
        }
        char q = in_[pos_];
        if (q != '"' && q != '\'') {
            return fail(syntax("unquoted or missing attribute value in element"));
        }
        ++pos_;
        std::string value;
        bool afterCR = false;
        while (true) {
            if (pos_ >= in_.size()) {
                return fail(syntax("unexpected EOF"));
            }
            char c = in_[pos_];
            // Only a raw quote ends the value. One written as &quot; or &apos; is appended by
            // reference() and never reaches this test.
            if (c == q) {
                ++pos_;
                return value;
            }
            if (c == '<') {
                return fail(syntax("unescaped < inside attribute value"));
            }
            if (c == '&') {
                if (auto s = reference(value); !s) {
                    return std::unexpected(s.error());
                }
                afterCR = false;
                continue;
            }
            appendLines(value, in_.substr(pos_, 1), afterCR);
            ++pos_;
        }
    }

    // Few attributes are compared in turn; many go through a hash set, so a
    // tag with a huge number of attributes costs linear time.
    static bool isDuplicate(std::vector<std::string_view>& raws,
                            std::unordered_set<std::string_view>& seen, std::string_view raw) {
        // The first 16 names are kept in raws and compared one by one. The 17th finds raws full
        // and seen empty, so the 16 are copied into the set, and from then on only the set is
        // asked and extended.
        constexpr size_t kLinear = 16;
        if (raws.size() < kLinear) {
            if (std::find(raws.begin(), raws.end(), raw) != raws.end()) {
                return true;
            }
            raws.push_back(raw);
            return false;
        }
        if (seen.empty()) {
            seen.insert(raws.begin(), raws.end());
        }
        return !seen.insert(raw).second;
    }

    // Saves the old meaning before changing ns_. A binding set without its undo entry would stay
    // in force after the element closes and leak into its following siblings.
    void bind(const std::string& prefix, const std::string& uri) {
        auto it = ns_.find(prefix);
        if (it == ns_.end()) {
            undo_.push_back({prefix, false, {}});
            ns_.emplace(prefix, uri);
        } else {
            undo_.push_back({prefix, true, it->second});
            it->second = uri;
        }
    }

    // Declarations keep xmlns as their mark, by which the serialiser knows them. An attribute
    // without a prefix has no namespace, whereas an element without one looks up the empty prefix
    // and so takes the default namespace. A prefix that is not bound stays as it is.
    void translate(xmlName& n, bool isElement) const {
        if (n.Space == kXmlnsPrefix || (n.Space.empty() && !isElement) ||
            (n.Space.empty() && n.Local == kXmlnsPrefix)) {
            return;
        }
        // The fixed URI is set before the lookup, so a declaration of the prefix xml cannot change
        // it. The lookup then finds nothing for the URI, since no prefix in ns_ contains a colon.
        if (n.Space == "xml") {
            n.Space = kXmlNamespace;
        }
        if (auto it = ns_.find(n.Space); it != ns_.end()) {
            n.Space = it->second;
        }
    }

    // Reads the whole tag into a local node first and only then touches the bindings, the stack
    // and the tree, so an error in the tag leaves those unchanged.
    Status startTag() {
        ++pos_;
        auto raw = name();
        if (!raw) {
            return std::unexpected(raw.error());
        }
        auto elementName = splitName(*raw);
        if (!elementName) {
            return std::unexpected(elementName.error());
        }
        xmlNode node;
        node.Name = std::move(*elementName);
        std::vector<std::string_view> raws;
        std::unordered_set<std::string_view> seen;
        bool empty = false;
        while (true) {
            size_t before = pos_;
            skipSpace();
            if (pos_ >= in_.size()) {
                return fail(syntax("unexpected EOF"));
            }
            if (in_[pos_] == '/') {
                ++pos_;
                if (pos_ >= in_.size() || in_[pos_] != '>') {
                    return fail(syntax("expected /> in element"));
                }
                ++pos_;
                empty = true;
                break;
            }
            if (in_[pos_] == '>') {
                ++pos_;
                break;
            }
            // No white space was skipped, so two attributes touch, as in a="1"b="2", or a stray
            // character follows the name.
            if (pos_ == before) {
                return fail(syntax("expected white space before an attribute"));
            }
            auto attrRaw = name();
            if (!attrRaw) {
                return std::unexpected(attrRaw.error());
            }
            if (isDuplicate(raws, seen, *attrRaw)) {
                return fail(syntax("duplicate attribute " + std::string(*attrRaw)));
            }
            skipSpace();
            if (pos_ >= in_.size() || in_[pos_] != '=') {
                return fail(syntax("attribute name without = in element"));
            }
            ++pos_;
            skipSpace();
            auto value = attrValue();
            if (!value) {
                return std::unexpected(value.error());
            }
            auto attrName = splitName(*attrRaw);
            if (!attrName) {
                return std::unexpected(attrName.error());
            }
            node.Attrs.push_back({std::move(*attrName), std::move(*value)});
        }
        // stack_ holds the open ancestors, so level 1000 is still accepted and level 1001 refused.
        // The limit also bounds how deep c14nSerialize calls itself on a parsed tree.
        if (stack_.size() >= kXmlMaxDepth) {
            return fail(syntax(strformat("elements nested deeper than %zu levels", kXmlMaxDepth)));
        }

        // The declarations are bound before a name is translated, because a prefix may be used
        // ahead of its declaration in the same tag, as in <p:a p:b="1" xmlns:p="urn:x">. The mark
        // must be taken before the first bind so that close() undoes them all.
        size_t mark = undo_.size();
        for (const auto& a : node.Attrs) {
            if (a.Name.Space == kXmlnsPrefix) {
                bind(a.Name.Local, a.Value);
            } else if (a.Name.Space.empty() && a.Name.Local == kXmlnsPrefix) {
                bind("", a.Value);
            }
        }
        translate(node.Name, true);
        for (auto& a : node.Attrs) {
            translate(a.Name, false);
        }

        // Points into the parent's scratch vector. It stays valid while the element is open,
        // because new nodes then go into deeper vectors and the parent's vector does not grow
        // until this element has closed.
        xmlNode* placed;
        if (stack_.empty()) {
            root_ = std::make_unique<xmlNode>(std::move(node));
            placed = root_.get();
        } else {
            auto& children = scratch_[stack_.size() - 1];
            children.push_back(std::move(node));
            placed = &children.back();
        }
        stack_.push_back({placed, *raw, mark});
        // One vector per depth reached, created on first use and kept afterwards. Growing the
        // outer vector moves the inner ones without moving their elements, so the node pointers on
        // the stack still hold.
        if (scratch_.size() < stack_.size()) {
            scratch_.emplace_back();
        }
        // A self-closing tag takes the same path as an end tag, so its bindings are undone too,
        // and <a/> gives the same node as <a></a>.
        if (empty) {
            close();
        }
        return {};
    }

    // Requires an open element, which both callers ensure. The entry is popped last, because the
    // undo mark, the scratch index and the target node are all read from the top of the stack.
    void close() {
        size_t mark = stack_.back().undoMark;
        while (undo_.size() > mark) {
            Undo& u = undo_.back();
            if (u.had) {
                ns_[u.prefix] = std::move(u.old);
            } else {
                ns_.erase(u.prefix);
            }
            undo_.pop_back();
        }
        // The children collected for this element go into a vector of their
        // exact size; the scratch vector keeps its room for the next element
        // at this depth.
        auto& children = scratch_[stack_.size() - 1];
        if (!children.empty()) {
            auto& target = stack_.back().node->Children;
            target.reserve(children.size());
            std::move(children.begin(), children.end(), std::back_inserter(target));
            children.clear();
        }
        stack_.pop_back();
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::unique_ptr<xmlNode> root_;
    std::vector<Open> stack_;
    // Children of the open elements, one vector per depth, moved into their
    // element when it closes.
    std::vector<std::vector<xmlNode>> scratch_;
    // The bindings in force at pos_, with the empty prefix for the default namespace. undo_
    // records how to return to those of the enclosing element.
    std::map<std::string, std::string> ns_;
    std::vector<Undo> undo_;
};

// An unbound prefix and one bound to the empty string look the same here, so xmlns="" is not
// written where no default namespace is in force.
std::string_view boundTo(const xmlBindings& m, const std::string& prefix) {
    auto it = m.find(prefix);
    return it == m.end() ? std::string_view() : std::string_view(it->second);
}

// A non-empty prefix bound to `uri` in `b` (the first in byte order), or none.
const std::string* prefixFor(const xmlBindings& b, const std::string& uri) {
    for (const auto& [prefix, bound] : b) {
        if (!prefix.empty() && bound == uri) {
            return &prefix;
        }
    }
    return nullptr;
}

// The prefix of the source is not consulted. If p and q are both bound to urn:x, an element
// written as q:a comes out as p:a. When only the default namespace carries the URI, the local name
// stands alone.
std::string writtenName(const xmlBindings& b, const xmlName& n) {
    if (!n.Space.empty()) {
        if (const std::string* p = prefixFor(b, n.Space)) {
            return *p + ":" + n.Local;
        }
    }
    return n.Local;
}

// Unicode simple case folding through the C library's UTF-8 locale.
locale_t foldLocale() {
    // Created on the first call and kept for the life of the process; the language makes this
    // initialisation run once even with several threads. The result is null if the locale is
    // missing, which runeEqualFold checks.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool runeEqualFold(uint32_t a, uint32_t b) {
    if (a == b) {
        return true;
    }
    // Two ASCII characters need no locale. A mixed pair goes on to it, since the Kelvin sign
    // U+212A, for example, has the ASCII k as its lower case.
    if (a < 0x80 && b < 0x80) {
        auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        return lower(a) == lower(b);
    }
    locale_t loc = foldLocale();
    if (loc == static_cast<locale_t>(nullptr)) {
        return false;
    }
    auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
    // Both directions are needed: the two small sigmas, U+03C2 and U+03C3, differ in lower case
    // but share one capital.
    return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = decodeUtf8(a, i), cb = decodeUtf8(b, j);
        // Where either side is not valid UTF-8, the two bytes are compared as they are and both
        // sides advance by one, so the loop still ends.
        if (!ca || !cb) {
            if (a[i] != b[j]) {
                return false;
            }
            ++i, ++j;
            continue;
        }
        if (!runeEqualFold(ca->codePoint, cb->codePoint)) {
            return false;
        }
        // The sides advance separately because equal characters may differ in length: the Kelvin
        // sign takes three bytes, k takes one. Both must be used up at the end, so ab does not
        // match abc.
        i += ca->length, j += cb->length;
    }
    return i == a.size() && j == b.size();
}

// Depth-first search in document order without recursion.
template <typename Pred>
const xmlNode* findFirst(const xmlNode* start, Pred pred) {
    if (start == nullptr) {
        return nullptr;
    }
    std::vector<const xmlNode*> todo{start};
    while (!todo.empty()) {
        const xmlNode* n = todo.back();
        todo.pop_back();
        if (n->IsText) {
            continue;
        }
        if (pred(*n)) {
            return n;
        }
        // Pushed in reverse so that the first child is popped first and its whole subtree is
        // visited before the second child. The pointers stay valid because the search changes
        // nothing in the tree.
        for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
            todo.push_back(&*it);
        }
    }
    return nullptr;
}

}  // namespace

Result<std::unique_ptr<xmlNode>> parseXMLToDOM(std::string_view document) {
    return Parser(document).run();
}

// Name and value must match on the same attribute. Namespace declarations are among the
// attributes, so xmlns:Id="x" also matches the name Id with the value x.
const xmlNode* findNodeByAttr(const xmlNode* node, std::string_view name, std::string_view value) {
    return findFirst(node, [&](const xmlNode& n) {
        return std::any_of(n.Attrs.begin(), n.Attrs.end(), [&](const xmlAttr& a) {
            return a.Name.Local == name && a.Value == value;
        });
    });
}

const xmlNode* findNodeByName(const xmlNode* node, std::string_view localName) {
    return findFirst(node, [&](const xmlNode& n) { return equalFold(n.Name.Local, localName); });
}

const xmlNode* findAnyNodeWithAttr(const xmlNode* node, std::string_view name) {
    return findFirst(node, [&](const xmlNode& n) {
        return std::any_of(n.Attrs.begin(), n.Attrs.end(), [&](const xmlAttr& a) {
            return !a.Value.empty() && equalFold(a.Name.Local, name);
        });
    });
}

namespace {

// Appends `s` with each character of `special` replaced by its escape;
// runs without special characters are copied whole.
template <size_t N>
void escapeInto(std::string& out, std::string_view s, const char (&special)[N],
                const char* const (&escapes)[N - 1]) {
    // N counts the literal's closing zero byte, hence N - 1 characters. The escapes array is typed
    // to the same length, so a list that is too long or too short does not compile.
    std::string_view set(special, N - 1);
    size_t from = 0;
    while (from < s.size()) {
        size_t at = s.find_first_of(set, from);
        if (at == std::string_view::npos) {
            out.append(s.substr(from));
            return;
        }
        out.append(s.substr(from, at - from));
        // The position of a character in special selects its escape, so both lists must keep the
        // same order. For a<b, a is copied, < is at position 1 and gives &lt;, and b is copied as
        // the rest.
        out += escapes[set.find(s[at])];
        from = at + 1;
    }
}

// Raw CRs become line feeds during parsing, so one that is still in the text came from a
// reference. Written raw, it would be read back as a line feed.
void escapeTextInto(std::string& out, std::string_view s) {
    static const char* const escapes[] = {"&amp;", "&lt;", "&gt;", "&#xD;"};
    escapeInto(out, s, "&<>\r", escapes);
}

// Tab and line feed are escaped here but not in text, because XML attribute normalisation would
// turn the raw characters into spaces. A > is left as it is.
void escapeAttrInto(std::string& out, std::string_view s) {
    static const char* const escapes[] = {"&amp;", "&lt;", "&quot;", "&#x9;", "&#xA;", "&#xD;"};
    escapeInto(out, s, "&<\"\t\n\r", escapes);
}

}  // namespace

// Writes one element and calls itself for each child with the bindings then in force. inherited is
// not modified, so siblings start from the same state.
void c14nSerialize(const xmlNode& node, std::string& out, const xmlBindings& inherited) {
    if (node.IsText) {
        escapeTextInto(out, node.Text);
        return;
    }
    // The element's own bindings: the inherited map until something changes it.
    std::optional<xmlBindings> changed;
    // Copies the inherited map at the first change only; an element that declares nothing passes
    // the same map on to its children.
    auto setBinding = [&](const std::string& prefix, const std::string& uri) {
        if (!changed) {
            changed.emplace(inherited);
        }
        (*changed)[prefix] = uri;
    };
    std::vector<nsDecl> decls;
    std::vector<const xmlAttr*> attrs;
    attrs.reserve(node.Attrs.size());
    for (const auto& a : node.Attrs) {
        if (a.Name.Space == kXmlnsPrefix ||
            (a.Name.Space.empty() && a.Name.Local == kXmlnsPrefix)) {
            std::string prefix = a.Name.Space.empty() ? std::string() : a.Name.Local;
            // A declaration is written only if it changes what surrounds the element. With p bound
            // to u outside, a repeated xmlns:p="u" is dropped, while xmlns:p="v" is written. A
            // declared prefix need not be used to be written.
            if (boundTo(inherited, prefix) != a.Value) {
                decls.push_back({prefix, a.Value});
            }
            setBinding(prefix, a.Value);
        } else {
            attrs.push_back(&a);
        }
    }
    const std::string& space = node.Name.Space;
    if (!space.empty()) {
        const xmlBindings& current = changed ? *changed : inherited;
        // No binding carries the element's namespace. This happens when the output starts below
        // the element that declared it, or with an unresolved prefix: a lone foo:a becomes <a
        // xmlns="foo">, and its children inherit that default.
        if (std::none_of(current.begin(), current.end(),
                         [&](const auto& b) { return b.second == space; })) {
            if (boundTo(inherited, "") != space) {
                decls.push_back({"", space});
            }
            setBinding("", space);
        }
    }
    const xmlBindings& own = changed ? *changed : inherited;
    // The empty prefix sorts first, so the default namespace leads the declarations, and these
    // come before the attributes.
    std::stable_sort(decls.begin(), decls.end(),
                     [](const nsDecl& x, const nsDecl& y) { return x.Prefix < y.Prefix; });
    // Sorts by namespace URI and not by prefix, then by local name. Attributes without a namespace
    // have an empty URI and come first: b, p:a and a are written as a, b, p:a.
    std::stable_sort(attrs.begin(), attrs.end(), [](const xmlAttr* x, const xmlAttr* y) {
        if (x->Name.Space != y->Name.Space) {
            return x->Name.Space < y->Name.Space;
        }
        return x->Name.Local < y->Name.Local;
    });

    std::string name = writtenName(own, node.Name);
    out += '<';
    out += name;
    for (const auto& d : decls) {
        out += " xmlns";
        if (!d.Prefix.empty()) {
            out += ':';
            out += d.Prefix;
        }
        out += "=\"";
        escapeAttrInto(out, d.URI);
        out += '"';
    }
    for (const xmlAttr* a : attrs) {
        out += ' ';
        out += writtenName(own, a->Name);
        out += "=\"";
        escapeAttrInto(out, a->Value);
        out += '"';
    }
    out += '>';
    // An element without children still gets a separate end tag. Passing own keeps the
    // declarations written above from being repeated further down.
    for (const auto& child : node.Children) {
        c14nSerialize(child, out, own);
    }
    out += "</";
    out += name;
    out += '>';
}

std::string c14nEscapeText(std::string_view s) {
    std::string out;
    // Each escape is longer than the character it replaces, so the input size is the least the
    // result can need.
    out.reserve(s.size());
    escapeTextInto(out, s);
    return out;
}

std::string c14nEscapeAttr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escapeAttrInto(out, s);
    return out;
}

}  // namespace quilla
