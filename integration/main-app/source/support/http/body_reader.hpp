// The body of one request on a connection of the server kit: read by its
// Content-Length, or chunked (sizes, extensions and trailer fields checked
// and the trailer dropped) within the route's limit and the memory budget;
// and, for a body that carries a secret, the wipe of what the connection's
// read buffer held. Used by the HTTP session (session.cpp) on its own thread.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/codec.hpp"
#include "support/memory_budget.hpp"
#include "support/secret.hpp"

namespace quilla::http::detail {

// Longest line of a chunked body (a chunk size with its extensions, a trailer field).
inline constexpr size_t kChunkLineLimit = 4096;

enum class BodyOutcome { Ok, TooLarge, Malformed, Broken };

// Reads from the session's stream through its read buffer, which may already
// hold the start of the body (and after it the start of the next request).
template <class Stream>
class BodyReader {
  public:
    // `headerLimit` bounds the trailer fields of a chunked body.
    BodyReader(Stream& stream, boost::beast::flat_buffer& buffer, size_t headerLimit)
        : stream_(stream), buffer_(buffer), headerLimit_(headerLimit) {}

    BodyOutcome readLength(uint64_t length, std::string& body) {
        body.resize(static_cast<size_t>(length));
        size_t have = std::min<size_t>(buffer_.size(), body.size());
        std::memcpy(body.data(), buffer_.data().data(), have);
        buffer_.consume(have);
        while (have < body.size()) {
            ErrorCode ec;
            size_t got =
                stream_.read_some(boost::asio::buffer(body.data() + have, body.size() - have), ec);
            if (ec) {
                return BodyOutcome::Broken;
            }
            have += got;
        }
        return BodyOutcome::Ok;
    }

    BodyOutcome readChunked(size_t limit, MemoryBudget::Lease& lease, std::string& body,
                            bool wipe) {
        std::string line;
        for (;;) {
            if (auto r = readLine(line); r != BodyOutcome::Ok) {
                return r;
            }
            size_t digits = 0;
            uint64_t size = 0;
            while (digits < line.size() && hexDigitValue(line[digits]) >= 0) {
                if (digits == 16) {
                    return BodyOutcome::Malformed;
                }
                size = size * 16 + static_cast<uint64_t>(hexDigitValue(line[digits]));
                ++digits;
            }
            if (digits == 0 || !validExtensions(std::string_view(line).substr(digits))) {
                return BodyOutcome::Malformed;
            }
            if (size == 0) {
                break;
            }
            if (size > limit - body.size() || !lease.cover(body.size() + size)) {
                return BodyOutcome::TooLarge;
            }
            size_t chunk = static_cast<size_t>(size);
            while (chunk > 0) {
                if (buffer_.size() == 0 && !fill(1)) {
                    return BodyOutcome::Broken;
                }
                size_t take = std::min(chunk, buffer_.size());
                appendBody(body, buffered().substr(0, take), wipe);
                buffer_.consume(take);
                chunk -= take;
            }
            if (!fill(2)) {
                return BodyOutcome::Broken;
            }
            if (buffered().substr(0, 2) != "\r\n") {
                return BodyOutcome::Malformed;
            }
            buffer_.consume(2);
        }
        // Trailer fields, read and dropped, up to the empty line.
        size_t trailer = 0;
        for (;;) {
            if (auto r = readLine(line); r != BodyOutcome::Ok) {
                return r;
            }
            if (line.empty()) {
                return BodyOutcome::Ok;
            }
            trailer += line.size();
            if (trailer > headerLimit_ || line.find(':') == std::string::npos) {
                return BodyOutcome::Malformed;
            }
        }
    }

    // Zeroes everything the read buffer holds but what is still unread (the
    // start of a next request), and what it held before.
    void wipeReadBuffer() {
        std::string unread(buffered());
        buffer_.consume(buffer_.size());
        auto all = buffer_.prepare(buffer_.capacity());
        OPENSSL_cleanse(all.data(), all.size());
        if (!unread.empty()) {
            boost::asio::buffer_copy(buffer_.prepare(unread.size()), boost::asio::buffer(unread));
            buffer_.commit(unread.size());
            wipeString(unread);
        }
    }

  private:
    using ErrorCode = boost::system::error_code;

    // Makes at least `n` bytes available in the buffer; false on a read failure.
    bool fill(size_t n) {
        while (buffer_.size() < n) {
            ErrorCode ec;
            size_t want = std::max<size_t>(n - buffer_.size(), 16384);
            size_t got = stream_.read_some(buffer_.prepare(want), ec);
            if (ec) {
                return false;
            }
            buffer_.commit(got);
        }
        return true;
    }

    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    // One CRLF-terminated line of a chunked body, without its CRLF; a bare
    // LF or CR, or a line that never ends, is malformed.
    BodyOutcome readLine(std::string& line) {
        size_t scanned = 0;
        for (;;) {
            std::string_view b = buffered();
            size_t nl = b.find('\n', scanned);
            if (nl != std::string_view::npos) {
                if (nl == 0 || b[nl - 1] != '\r') {
                    return BodyOutcome::Malformed;
                }
                std::string_view l = b.substr(0, nl - 1);
                if (l.find('\r') != std::string_view::npos) {
                    return BodyOutcome::Malformed;
                }
                line.assign(l);
                buffer_.consume(nl + 1);
                return BodyOutcome::Ok;
            }
            if (b.size() > kChunkLineLimit) {
                return BodyOutcome::Malformed;
            }
            scanned = b.size();
            if (!fill(b.size() + 1)) {
                return BodyOutcome::Broken;
            }
        }
    }

    static bool isTchar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }

    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    static bool validExtensions(std::string_view s) {
        size_t i = 0;
        auto blanks = [&] {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
                ++i;
            }
        };
        auto token = [&] {
            size_t start = i;
            while (i < s.size() && isTchar(s[i])) {
                ++i;
            }
            return i > start;
        };
        for (;;) {
            blanks();
            if (i == s.size()) {
                return true;
            }
            if (s[i] != ';') {
                return false;
            }
            ++i;
            blanks();
            if (!token()) {
                return false;
            }
            blanks();
            if (i < s.size() && s[i] == '=') {
                ++i;
                blanks();
                if (i < s.size() && s[i] == '"') {
                    ++i;
                    bool closed = false;
                    while (i < s.size()) {
                        char c = s[i++];
                        if (c == '"') {
                            closed = true;
                            break;
                        }
                        if (c == '\\') {
                            if (i == s.size()) {
                                return false;
                            }
                            ++i;
                        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                            return false;
                        }
                    }
                    if (!closed) {
                        return false;
                    }
                } else if (!token()) {
                    return false;
                }
            }
        }
    }

    // Appends to a body; with `wipe` a body that must grow moves to a larger
    // buffer and its old one is zeroed first.
    static void appendBody(std::string& body, std::string_view more, bool wipe) {
        if (wipe && body.size() + more.size() > body.capacity()) {
            std::string larger;
            larger.reserve(std::max(2 * body.capacity(), body.size() + more.size()));
            larger = body;
            wipeString(body);
            body.swap(larger);
        }
        body.append(more);
    }

    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    size_t headerLimit_;
};

}  // namespace quilla::http::detail
