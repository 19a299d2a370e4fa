// The tokenizer and parser of the XML tree: strict XML 1.0 in UTF-8 into
// the tree's array (tree_data.hpp), without recursion.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "service/xml/tree.hpp"
#include "service/xml/tree_data.hpp"
#include "support/codec.hpp"
#include "support/huge_pages.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

constexpr std::string_view kXmlnsPrefix = "xmlns";

// Leaves out the control characters except tab, line feed and carriage return, the surrogates D800
// to DFFF, and FFFE and FFFF. It judges both raw characters and the values of character
// references, so &#0; is refused like a raw zero byte.
bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStartChar(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(uint32_t c) {
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// ASCII characters of names: bit 1 may start a name, bit 2 may follow.
constexpr uint8_t kNameStart = 1, kNameFollow = 2;
// Built at compile time so that name() can judge an ASCII byte with one lookup. A gives 3, 7 gives
// 2 and a blank gives 0. It has to agree with isNameStartChar and isNameChar, which name() asks
// for the other characters.
constexpr auto kAsciiName = [] {
    std::array<uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        bool start = c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool follow = start || c == '-' || c == '.' || (c >= '0' && c <= '9');
        t[c] = (start ? kNameStart : 0) | (follow ? kNameFollow : 0);
    }
    return t;
}();

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The index of the first of `a`, `b` or `c` in s[from, size), or size.
size_t findAnyOf3(std::string_view s, size_t from, char a, char b, char c) {
    const char* p = s.data();
    size_t n = s.size();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    // Whole blocks of 16 only, with an unaligned load, so nothing is read past the end; the loop
    // below takes the rest, or everything without SSE2.
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                   _mm_cmpeq_epi8(v, vc));
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a mask
        // of 101000 in binary gives i + 3.
        if (int mask = _mm_movemask_epi8(hit); mask != 0) {
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == a || p[i] == b || p[i] == c) {
            return i;
        }
    }
    return n;
}

// The value of a pseudo-attribute (version, encoding) of an XML declaration.
std::string declParam(std::string_view content, std::string_view key) {
    size_t at = 0;
    while ((at = content.find(key, at)) != std::string_view::npos) {
        // The key has to stand at the start or after a blank, so encoding is not found inside a
        // longer word such as myencoding.
        bool boundary = at == 0 || isSpace(content[at - 1]);
        size_t i = at + key.size();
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

// Reads the input once from left to right and fills the arrays of Data. run() hands each piece to
// markup() or text(); startTag() and close() keep stack_ and scope_ in step with the open
// elements. Text, attribute values and namespaces are stored as a Ref, an offset and length into
// either the input or the decoded buffer, so text that needs no decoding is not copied there. The
// first error ends the parse. An object serves for one run, because run() moves its Data into the
// tree.
class Parser {
  public:
    explicit Parser(std::string_view in) : in_(in), d_(std::make_unique<Data>()) {
        d_->input = in;
        // The XML namespace is the first decoded string.
        d_->decoded.assign(kXmlNamespace);
        // Offset 0 of the decoded buffer; the text has to stay there, because resolve() gives this
        // Ref to every name with the prefix xml.
        xmlSpace_ = {kDecoded, static_cast<uint32_t>(kXmlNamespace.size())};
    }

    Result<xmlTree> run() {
        // Offsets and lengths are narrowed to 32 bits, some with a flag bit added, so the size is
        // checked before any of them is made.
        if (in_.size() > kXmlMaxDocument) {
            return fail(syntax(strformat("document larger than %zu bytes", kXmlMaxDocument)));
        }
        // Done for the whole text before anything is tokenised, so text() and attrValue() can pass
        // over runs of bytes without checking them again.
        if (auto s = checkCharacters(); !s) {
            return std::unexpected(s.error());
        }
        // An invoice takes about a word for every four bytes, and decodes
        // less than a tenth of them.
        d_->words.reserve(in_.size() / 3 + 64);
        preferHugePages(d_->words.data(), d_->words.capacity() * sizeof(uint32_t));
        d_->decoded.reserve(in_.size() / 8 + 64);
        // Each call either fails or moves pos_ forward, which is what ends this loop.
        while (pos_ < in_.size()) {
            Status s = in_[pos_] == '<' ? markup() : text();
            if (!s) {
                return std::unexpected(s.error());
            }
        }
        if (!stack_.empty()) {
            return fail(syntax("unexpected EOF"));
        }
        return xmlTree(std::move(d_));
    }

  private:
    struct Open {
        // Index of the element's first word in words; close() fills in the end behind it.
        uint32_t node;
        std::string_view rawName;
        // Size of scope_ before this element's own declarations; close() cuts scope_ back to it.
        size_t bindMark;
    };
    // A prefix in scope and what it is bound to; `shadows` is the entry of
    // the same prefix it hides, or -1.
    struct Binding {
        std::string_view prefix;
        Ref uri;
        int32_t shadows;
    };
    // An attribute read from a start tag, before its name is resolved.
    struct RawAttr {
        std::string_view raw, space, local;
        Ref value;
    };
    // The interned name of a raw name under the bindings of one epoch.
    struct Interned {
        const char* raw = nullptr;
        uint32_t rawLen = 0;
        // Entries from another epoch no longer match, since a prefix may mean something else by
        // now.
        uint32_t epoch = 0;
        uint32_t id = 0;
        bool element = false;
    };

    Error syntax(const std::string& msg) const {
        // The line is worked out only when an error is made, by counting line feeds before pos_.
        // Code that finds an error further on therefore moves pos_ there before it calls this.
        size_t upto = std::min(pos_, in_.size());
        long line = 1 + std::count(in_.begin(), in_.begin() + static_cast<long>(upto), '\n');
        return Error(strformat("XML syntax error on line %ld: %s", line, msg.c_str()));
    }

    Ref inputRef(size_t at, size_t len) const {
        return {static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
    }
    // Covers what was appended since mark. It is an offset and not a pointer, because the buffer
    // may move when it grows; the kDecoded bit tells it from an offset into the input.
    Ref decodedSince(size_t mark) const {
        return {static_cast<uint32_t>(mark) | kDecoded,
                static_cast<uint32_t>(d_->decoded.size() - mark)};
    }

    // Every character of the document must be valid UTF-8 and a character of
    // XML. Runs of printable ASCII are passed over 16 bytes at a time.
    Status checkCharacters() {
        const char* p = in_.data();
        size_t n = in_.size();
        size_t i = 0;
        while (i < n) {
#if defined(__SSE2__)
            const __m128i below = _mm_set1_epi8(0x20);
            while (i + 16 <= n) {
                // Signed: bytes from 0x80 up count as below 0x20 too.
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                // 0xC3 is -61 as a signed byte, so one comparison finds control characters and the
                // bytes of multi-byte characters together. Tab, line feed and carriage return are
                // stopped at too and let through below.
                int mask = _mm_movemask_epi8(_mm_cmplt_epi8(v, below));
                if (mask == 0) {
                    i += 16;
                    continue;
                }
                // Goes straight to the first doubtful byte of the block; it is judged alone, and
                // the outer loop then returns to whole blocks.
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            if (i >= n) {
                break;
            }
#endif
            auto c = static_cast<unsigned char>(p[i]);
            if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
                ++i;
                continue;
            }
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

    bool lookingAt(std::string_view s) const {
        return in_.substr(pos_).starts_with(s);
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) {
            ++pos_;
        }
    }

    // Takes the longest run of name characters and leaves the judgement of what follows to the
    // caller: a:b="1" gives a:b. The result is a view into the input, which intern() and resolve()
    // need, because they turn its data pointer back into an offset. On failure pos_ has not moved.
    Result<std::string_view> name() {
        size_t start = pos_;
        bool first = true;
        while (pos_ < in_.size()) {
            auto c = static_cast<unsigned char>(in_[pos_]);
            if (c < 0x80) {
                if ((kAsciiName[c] & (first ? kNameStart : kNameFollow)) == 0) {
                    break;
                }
                ++pos_;
                first = false;
                continue;
            }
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

    // The namespace part and local name of a raw name.
    Status splitName(std::string_view raw, std::string_view& space, std::string_view& local) {
        size_t colon = raw.find(':');
        if (colon != std::string_view::npos && raw.find(':', colon + 1) != std::string_view::npos) {
            return fail(syntax("invalid XML name: " + std::string(raw)));
        }
        // a:b gives a and b, while a, :a and a: stay whole as the local name with no namespace
        // part. Two colons have been refused above.
        if (colon == std::string_view::npos || colon == 0 || colon == raw.size() - 1) {
            space = {};
            local = raw;
        } else {
            space = raw.substr(0, colon);
            local = raw.substr(colon + 1);
        }
        return {};
    }

    // Decodes a reference after '&' into the decoded buffer; pos_ is at the
    // '&'. A character reference may carry any number of leading zeros; its
    // value is bounded as it is read.
    Status reference() {
        std::string& out = d_->decoded;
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
                // Once cp has passed 0x10FFFF the next digit clears ok and cp stays as it is, so
                // endless digits cannot wrap round to an allowed value. When only the last digit
                // passes the limit, isXmlChar refuses the value below.
                ok = ok && cp <= 0x10FFFF;  // stays within 32 bits: at most 0x10FFFF * 16 + 15
                cp = ok ? cp * (hex ? 16 : 10) + static_cast<uint32_t>(d) : cp;
            }
            if (end >= in_.size()) {
                return fail(syntax("invalid character entity (no semicolon)"));
            }
            if (in_[end] != ';') {
                return fail(syntax("invalid character entity &" +
                                   std::string(in_.substr(pos_ + 1, end - pos_))));
            }
            std::string_view ref = in_.substr(pos_ + 1, end - pos_ - 1);
            // end equals start when no digit was read, as in &#; or &#x;.
            if (end == start || !ok || !isXmlChar(cp)) {
                return fail(syntax("invalid character entity &" + std::string(ref) + ";"));
            }
            appendUtf8(out, static_cast<char32_t>(cp));
            pos_ = end + 1;
            return {};
        }
        size_t semi = in_.find(';', i);
        // The five known names have at most four letters, so a semicolon further than 16 bytes
        // away is taken to belong to something else and not quoted in the error.
        if (semi == std::string_view::npos || semi - i > 16) {
            return fail(syntax("invalid character entity (no semicolon)"));
        }
        std::string_view ref = in_.substr(i, semi - i);
        // What is appended is not scanned again: &amp;lt; gives &lt; as text and not a bracket.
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

    // Appends raw characters to the decoded buffer with every CR LF pair and
    // lone CR turned into LF.
    void appendLines(std::string_view raw, bool& afterCR) {
        std::string& out = d_->decoded;
        size_t from = 0;
        while (from < raw.size()) {
            // The second half of a CR LF pair, whose line feed was already written at the CR. For
            // a, CR, LF, b the steps are: append a, append LF, skip this one, append b.
            if (afterCR && raw[from] == '\n') {
                ++from;
                afterCR = false;
                continue;
            }
            afterCR = false;
            size_t cr = raw.find('\r', from);
            size_t upto = cr == std::string_view::npos ? raw.size() : cr;
            out.append(raw.substr(from, upto - from));
            if (cr == std::string_view::npos) {
                return;
            }
            out += '\n';
            afterCR = true;
            from = cr + 1;
        }
    }

    void charData(Ref data) {
        if (stack_.empty() || data.len == 0) {
            return;
        }
        // A text node is two words, its length with kTextBit and its offset; an element takes
        // four. The bit in the first word is what tells them apart.
        d_->words.push_back(kTextBit | data.len);
        d_->words.push_back(data.off);
    }

    // Character data up to the next '<'. Text without references and CRs
    // stays a view into the input.
    Status text() {
        size_t start = pos_;
        size_t end = findAnyOf3(in_, pos_, '<', '&', '\r');
        if (end == in_.size() || in_[end] == '<') {
            std::string_view raw = in_.substr(start, end - start);
            if (size_t at = raw.find("]]>"); at != std::string_view::npos) {
                pos_ += at;
                return fail(syntax("unescaped ]]> not in CDATA section"));
            }
            pos_ = end;
            if (!stack_.empty()) {
                charData(inputRef(start, end - start));
            }
            return {};
        }
        // pos_ is still at the start of the text, so the part before the first reference or CR is
        // copied too and the whole text ends up in one piece.
        size_t mark = d_->decoded.size();
        bool afterCR = false;
        while (pos_ < in_.size() && in_[pos_] != '<') {
            if (in_[pos_] == '&') {
                if (auto s = reference(); !s) {
                    return s;
                }
                // Without this, the line feed in CR, &amp;, LF would be taken for the second half
                // of a pair and lost.
                afterCR = false;
                continue;
            }
            // Only two characters end a run here, so & is given twice; CRs stay in the run for
            // appendLines.
            size_t runEnd = findAnyOf3(in_, pos_, '<', '&', '&');
            std::string_view raw = in_.substr(pos_, runEnd - pos_);
            // Searched in the raw run, so ]]&gt; passes and gives ]]> as text.
            if (size_t at = raw.find("]]>"); at != std::string_view::npos) {
                pos_ += at;
                return fail(syntax("unescaped ]]> not in CDATA section"));
            }
            appendLines(raw, afterCR);
            pos_ = runEnd;
        }
        if (stack_.empty()) {
            d_->decoded.resize(mark);
            return {};
        }
        charData(decodedSince(mark));
        return {};
    }

    Status markup() {
        // Comments and CDATA sections are tested before the general <!, which they also begin
        // with. Comments, processing instructions and directives leave no node, so text on either
        // side of a comment becomes two text nodes.
        if (lookingAt("<?")) {
            return processingInstruction();
        }
        if (lookingAt("<!--")) {
            // Searched from behind the opening, so that its own dashes do not serve for the end:
            // <!--> is not a complete comment.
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
            std::string_view content = in_.substr(pos_ + 9, end - pos_ - 9);
            if (!stack_.empty()) {
                if (content.find('\r') == std::string_view::npos) {
                    charData(inputRef(pos_ + 9, content.size()));
                } else {
                    size_t mark = d_->decoded.size();
                    bool afterCR = false;
                    appendLines(content, afterCR);
                    charData(decodedSince(mark));
                }
            }
            pos_ = end + 3;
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
        // The target must be followed by a blank or directly by the end mark: <?a?> passes,
        // <?a+b?> does not.
        if (pos_ < end && !isSpace(in_[pos_])) {
            return fail(syntax("invalid processing instruction"));
        }
        std::string_view content = in_.substr(pos_, end - pos_);
        // Only the declaration's values are looked at; nothing of a processing instruction is
        // stored. A version or encoding left out is accepted, and UTF-8 is matched in either case.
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
        // Starts at 1 for the bracket already read. In <!DOCTYPE a [<!ENTITY b "x>y">]> it goes to
        // 2 at the inner <, the quoted > is jumped over, and the two closing brackets take it to 1
        // and 0. The entity is not kept, so &b; fails later in reference().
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
        // The names are compared as written, so a:x is not closed by b:x even when both prefixes
        // have the same URI.
        if (stack_.back().rawName != *raw) {
            return fail(syntax("element <" + std::string(stack_.back().rawName) + "> closed by </" +
                               std::string(*raw) + ">"));
        }
        close();
        return {};
    }

    // An attribute value; without references and CRs a view into the input.
    Result<Ref> attrValue() {
        if (pos_ >= in_.size()) {
            return fail(syntax("unexpected EOF"));
        }
        char q = in_[pos_];
        if (q != '"' && q != '\'') {
            return fail(syntax("unquoted or missing attribute value in element"));
        }
        ++pos_;
        size_t start = pos_;
        size_t stop = findAnyOf3(in_, pos_, q, '<', '&');
        if (stop < in_.size() && in_[stop] == q &&
            in_.substr(start, stop - start).find('\r') == std::string_view::npos) {
            pos_ = stop + 1;
            return inputRef(start, stop - start);
        }
        // pos_ has not moved since the opening quote, so the slow way reads the whole value again
        // from its start.
        size_t mark = d_->decoded.size();
        bool afterCR = false;
        while (true) {
            if (pos_ >= in_.size()) {
                return fail(syntax("unexpected EOF"));
            }
            char c = in_[pos_];
            if (c == q) {
                ++pos_;
                return decodedSince(mark);
            }
            if (c == '<') {
                return fail(syntax("unescaped < inside attribute value"));
            }
            if (c == '&') {
                if (auto s = reference(); !s) {
                    return std::unexpected(s.error());
                }
                afterCR = false;
                continue;
            }
            size_t runEnd = findAnyOf3(in_, pos_, q, '<', '&');
            appendLines(in_.substr(pos_, runEnd - pos_), afterCR);
            pos_ = runEnd;
        }
    }

    // Few attributes are compared in turn; many go through a hash set, so a
    // tag with a huge number of attributes costs linear time.
    bool isDuplicate(std::string_view raw) {
        constexpr size_t kLinear = 16;
        if (tagAttrs_.size() < kLinear) {
            return std::any_of(tagAttrs_.begin(), tagAttrs_.end(),
                               [&](const RawAttr& a) { return a.raw == raw; });
        }
        // Reached first with 16 attributes already read, which are then put in together;
        // startTag() empties the set for each tag.
        if (seen_.empty()) {
            for (const RawAttr& a : tagAttrs_) {
                seen_.insert(a.raw);
            }
        }
        return !seen_.insert(raw).second;
    }

    // The binding of a prefix in scope, or -1.
    int32_t boundIndex(std::string_view prefix) const {
        if (scope_.size() <= 8) {
            // From the innermost outwards, so a prefix declared again hides the outer one.
            for (size_t i = scope_.size(); i-- > 0;) {
                if (scope_[i].prefix == prefix) {
                    return static_cast<int32_t>(i);
                }
            }
            return -1;
        }
        auto it = current_.find(prefix);
        return it == current_.end() ? -1 : it->second;
    }

    void bind(std::string_view prefix, Ref uri) {
        // Looked up before the push, since afterwards the new entry would be found as its own
        // predecessor.
        int32_t was = boundIndex(prefix);
        scope_.push_back({prefix, uri, was});
        auto at = static_cast<int32_t>(scope_.size() - 1);
        if (scope_.size() > 8) {
            // current_ is not kept up to date while scope_ is small, so it is built anew when the
            // ninth entry arrives. Later entries overwrite earlier ones of the same prefix, which
            // leaves the innermost.
            if (scope_.size() == 9) {
                current_.clear();
                for (size_t i = 0; i < scope_.size(); ++i) {
                    current_[scope_[i].prefix] = static_cast<int32_t>(i);
                }
            } else {
                current_[prefix] = at;
            }
        }
        ++epoch_;
    }

    void unbindTo(size_t mark) {
        // With nothing to undo the epoch stays, so sibling elements without declarations go on
        // sharing the names already interned.
        if (scope_.size() == mark) {
            return;
        }
        while (scope_.size() > mark) {
            const Binding& b = scope_.back();
            // Each removed binding gives its prefix back to the one it hid. From 8 entries down
            // the map is no longer read, so what is left in it does not matter until bind()
            // rebuilds it.
            if (scope_.size() > 8) {
                if (b.shadows >= 0) {
                    current_[b.prefix] = b.shadows;
                } else {
                    current_.erase(b.prefix);
                }
            }
            scope_.pop_back();
        }
        ++epoch_;
    }

    // The namespace part of a name as the tokenizer gives it: declarations
    // and unprefixed attributes as they are, "xml" to the XML namespace, a
    // bound prefix (for an element also none) to its URI, anything else as is.
    Ref resolve(std::string_view space, std::string_view local, bool isElement) const {
        Ref written = inputRef(static_cast<size_t>(space.data() - in_.data()), space.size());
        if (space.empty()) {
            written = {};
        }
        // The default namespace does not apply to an attribute without a prefix: with
        // xmlns="urn:a", the element b resolves to urn:a and the attribute b to nothing.
        if (space == kXmlnsPrefix || (space.empty() && !isElement) ||
            (space.empty() && local == kXmlnsPrefix)) {
            return written;
        }
        if (space == "xml") {
            return xmlSpace_;
        }
        if (int32_t i = boundIndex(space); i >= 0) {
            return scope_[static_cast<size_t>(i)].uri;
        }
        return written;
    }

    static size_t slotOf(const char* raw, size_t len, uint32_t epoch, bool element) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (size_t k = 0; k < len; ++k) {
            h = (h ^ static_cast<unsigned char>(raw[k])) * 1099511628211ull;
        }
        // Epoch and kind take part because the same raw name can resolve differently for each; the
        // multiplication then spreads the bits, as the table uses only the low ones.
        h ^= (static_cast<uint64_t>(epoch) << 1) | (element ? 1 : 0);
        return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
    }

    // The index of a name in the tree's table, the same for every use of a
    // raw name while the bindings in scope do not change.
    uint32_t intern(std::string_view raw, std::string_view space, std::string_view local,
                    bool isElement) {
        // Kept at most half full, so a search always meets a free slot and ends. The empty table
        // of a new parser also comes here and gets its first 64 slots.
        if (cacheUsed_ * 2 >= cache_.size()) {
            rehashCache();
        }
        size_t mask = cache_.size() - 1;
        for (size_t i = slotOf(raw.data(), raw.size(), epoch_, isElement) & mask;;
             i = (i + 1) & mask) {
            Interned& e = cache_[i];
            if (e.raw == nullptr) {
                // Not seen yet under these bindings: the new name takes the next index in names,
                // and the URI is resolved once for all its uses.
                e = {raw.data(), static_cast<uint32_t>(raw.size()), epoch_,
                     static_cast<uint32_t>(d_->names.size()), isElement};
                ++cacheUsed_;
                Name n;
                n.space = resolve(space, local, isElement);
                n.local = inputRef(static_cast<size_t>(local.data() - in_.data()), local.size());
                // The canonical form tells declarations by the resolved name.
                std::string_view resolved = d_->str(n.space);
                if (!isElement && resolved == kXmlnsPrefix) {
                    n.kind = NameKind::PrefixDecl;
                } else if (!isElement && resolved.empty() && local == kXmlnsPrefix) {
                    n.kind = NameKind::DefaultDecl;
                }
                d_->names.push_back(n);
                return e.id;
            }
            if (e.epoch == epoch_ && e.element == isElement && e.rawLen == raw.size() &&
                std::memcmp(e.raw, raw.data(), raw.size()) == 0) {
                return e.id;
            }
        }
    }

    // Keeps the entries of the current bindings (the others are never found
    // again) in a table four times their number, so bindings that change on
    // every element do not make the table grow without end.
    void rehashCache() {
        size_t live = 0;
        for (const Interned& e : cache_) {
            live += e.raw != nullptr && e.epoch == epoch_ ? 1 : 0;
        }
        size_t size = 64;
        // 40 live entries need 160 slots, so the size doubles from 64 to 128 and then 256.
        while (size < live * 4) {
            size *= 2;
        }
        std::vector<Interned> old = std::move(cache_);
        cache_.assign(size, Interned{});
        cacheUsed_ = 0;
        size_t mask = size - 1;
        for (const Interned& e : old) {
            if (e.raw == nullptr || e.epoch != epoch_) {
                continue;
            }
            size_t i = slotOf(e.raw, e.rawLen, e.epoch, e.element) & mask;
            while (cache_[i].raw != nullptr) {
                i = (i + 1) & mask;
            }
            cache_[i] = e;
            ++cacheUsed_;
        }
    }

    Status startTag() {
        ++pos_;
        auto raw = name();
        if (!raw) {
            return std::unexpected(raw.error());
        }
        std::string_view elementSpace, elementLocal;
        if (auto s = splitName(*raw, elementSpace, elementLocal); !s) {
            return s;
        }
        tagAttrs_.clear();
        seen_.clear();
        bool empty = false;
        while (true) {
            // Tells whether a blank was passed: without one the next attribute is refused, as in
            // <a b="1"c="2">.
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
            if (pos_ == before) {
                return fail(syntax("expected white space before an attribute"));
            }
            auto attrRaw = name();
            if (!attrRaw) {
                return std::unexpected(attrRaw.error());
            }
            if (isDuplicate(*attrRaw)) {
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
            RawAttr a{*attrRaw, {}, {}, *value};
            if (auto s = splitName(*attrRaw, a.space, a.local); !s) {
                return s;
            }
            tagAttrs_.push_back(a);
        }
        // Nothing of this element has been stored yet, and the check holds for an empty element
        // too, which is pushed and closed again below.
        if (stack_.size() >= kXmlMaxDepth) {
            return fail(syntax(strformat("elements nested deeper than %zu levels", kXmlMaxDepth)));
        }

        size_t mark = scope_.size();
        // Declarations are bound before any name is interned, because they hold for the whole tag,
        // whatever the order: in <p:a p:b="1" xmlns:p="urn:x"> both p:a and p:b get urn:x.
        for (const RawAttr& a : tagAttrs_) {
            if (a.space == kXmlnsPrefix) {
                bind(a.local, a.value);
            } else if (a.space.empty() && a.local == kXmlnsPrefix) {
                bind({}, a.value);
            }
        }
        auto index = static_cast<uint32_t>(d_->words.size());
        auto firstAttr = static_cast<uint32_t>(d_->attrs.size());
        for (const RawAttr& a : tagAttrs_) {
            d_->attrs.push_back({intern(a.raw, a.space, a.local, false), a.value});
        }
        uint32_t name = intern(*raw, elementSpace, elementLocal, true);
        std::vector<uint32_t>& words = d_->words;
        words.push_back(name);
        words.push_back(kNone);  // the end, set when the element closes
        words.push_back(firstAttr);
        words.push_back(static_cast<uint32_t>(tagAttrs_.size()));
        if (stack_.empty()) {
            d_->root = index;
        }
        stack_.push_back({index, *raw, mark});
        // An empty element goes over the stack like the others, so its bindings are undone and its
        // end is set: at index 10 it takes words 10 to 13 and ends at 14.
        if (empty) {
            close();
        }
        return {};
    }

    void close() {
        const Open& open = stack_.back();
        unbindTo(open.bindMark);
        // The end is one past the last word of the subtree, since the descendants were appended in
        // between; a reader can jump from an element to what follows it.
        d_->words[open.node + 1] = static_cast<uint32_t>(d_->words.size());
        stack_.pop_back();
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::unique_ptr<Data> d_;
    Ref xmlSpace_;
    std::vector<Open> stack_;
    std::vector<Binding> scope_;
    // Prefix to its binding in scope_, kept once scope_ holds more than 8.
    std::unordered_map<std::string_view, int32_t> current_;
    // Grows with each bind() and with each unbindTo() that removes something; it does not go back,
    // so a name used again after a nested declaration closes gets a new entry.
    uint32_t epoch_ = 0;
    std::vector<Interned> cache_;
    size_t cacheUsed_ = 0;
    std::vector<RawAttr> tagAttrs_;
    // Empty until a tag reaches its seventeenth attribute.
    std::unordered_set<std::string_view> seen_;
};

}  // namespace

Result<xmlTree> parseXMLToDOM(std::string_view document) {
    return Parser(document).run();
}

}  // namespace quilla
