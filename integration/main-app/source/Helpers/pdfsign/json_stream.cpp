#include "json_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "support/codec.hpp"
#include "support/files.hpp"

namespace quilla::pdfsign {

namespace {

// A read buffer over a descriptor that stops at a byte limit.
class LimitedFdBuf : public std::streambuf {
  public:
    LimitedFdBuf(int fd, size_t limit) : fd_(fd), limit_(limit), buf_(64 * 1024) {}

    bool sawEnd() const { return sawEnd_; }
    const std::optional<Error>& readError() const { return error_; }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (total_ >= limit_ || error_) {
            sawEnd_ = true;
            return traits_type::eof();
        }
        size_t want = std::min(buf_.size(), limit_ - total_);
        ssize_t n;
        do {
            n = ::read(fd_, buf_.data(), want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_ = errnoError("read standard input", errno);
            return traits_type::eof();
        }
        if (n == 0) {
            sawEnd_ = true;
            return traits_type::eof();
        }
        total_ += static_cast<size_t>(n);
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    int fd_;
    size_t limit_;
    size_t total_ = 0;
    bool sawEnd_ = false;
    std::optional<Error> error_;
    std::vector<char> buf_;
};

// Builds a Json value from parser events, moving strings in instead of copying
// them (a request carries a PDF of up to 20 MiB as one string).
class MovingSax {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Json root;
    std::string errorText;

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
    bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(binary_t&) { return false; }
    bool start_object(size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
        errorText = ex.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
        if (auto pos = errorText.find("] "); pos != std::string::npos) {
            errorText = errorText.substr(pos + 2);
        }
        return false;
    }

  private:
    Json* put(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        Json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool open(Json v) {
        Json* p = put(std::move(v));
        stack_.push_back(p);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Json*> stack_;
    std::string key_;
};

}  // namespace

class JsonStreamReader::Impl {
  public:
    Impl(int fd, size_t limit) : buf(fd, limit), in(&buf) {}
    LimitedFdBuf buf;
    std::istream in;
};

JsonStreamReader::JsonStreamReader(int fd, size_t limit)
    : impl_(std::make_unique<Impl>(fd, limit)) {}
JsonStreamReader::~JsonStreamReader() = default;

Result<Json> JsonStreamReader::next() {
    auto& buf = impl_->buf;
    // Blanks between values; the end of input here is a clean end.
    for (;;) {
        auto c = buf.sgetc();
        if (c == std::streambuf::traits_type::eof()) {
            if (buf.readError()) {
                return fail(*buf.readError());
            }
            return fail("EOF");
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            break;
        }
        buf.sbumpc();
    }
    MovingSax sax;
    bool ok = false;
    try {
        ok = Json::sax_parse(impl_->in, &sax, nlohmann::detail::input_format_t::json,
                             /*strict=*/false);
    } catch (const std::exception& e) {
        sax.errorText = e.what();
    }
    impl_->in.clear();
    if (!ok) {
        if (buf.readError()) {
            return fail(*buf.readError());
        }
        if (buf.sawEnd()) {
            return fail("unexpected EOF");
        }
        return fail(sax.errorText.empty() ? std::string("invalid JSON") : sax.errorText);
    }
    return std::move(sax.root);
}

Status writeMessage(int fd, const Json& message) {
    return writeAll(fd, writeJson(message));
}

Status writeResultMessage(int fd, std::span<const uint8_t> pdf) {
    // Base64 text never holds '<', '>', '&', '"' or '\\', so it goes into the
    // JSON string as it is; keys stay in ascending order.
    if (auto s = writeAll(fd, "{\"pdf\":\""); !s) {
        return s;
    }
    constexpr size_t kPiece = 3 * 1024 * 1024;  // a multiple of 3: no padding inside
    for (size_t off = 0; off < pdf.size(); off += kPiece) {
        auto piece = pdf.subspan(off, std::min(kPiece, pdf.size() - off));
        if (auto s = writeAll(fd, base64Encode(piece)); !s) {
            return s;
        }
    }
    return writeAll(fd, "\",\"type\":\"result\"}\n");
}

}  // namespace quilla::pdfsign
