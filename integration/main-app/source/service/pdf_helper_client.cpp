/*
 * Signs a PDF by driving a helper process over two pipes and answering its digest with a signature
 * from the caller's signer. The signing entry points all end in signPDFBase64WithHelper: the byte
 * versions encode to Base64 and decode the result, and those without a launch argument fill in the
 * helper's path. That function writes one request, then handles JSON messages until a result, an
 * error or a failure ends the loop. A watchdog thread shares the child process with it and has to
 * be stopped before the child is waited on. checkPDFBeforeSigning needs no process and looks only
 * at the PDF's bytes.
 */
#include "service/pdf_helper_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/own_executable.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"
#include "support/json_stream.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

namespace {

// An absent or null field, or an obj that is not an object, reads as 0.0; only a present value of
// another type is an error.
Result<double> jsonNumber(const Json& obj, std::string_view key) {
    if (!obj.is_object()) {
        return 0.0;
    }
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return 0.0;
    }
    if (!it->is_number()) {
        // A string_view need not end in a null byte, so the key is printed with an explicit
        // length.
        return fail(strformat("json: field %.*s is not a number", static_cast<int>(key.size()),
                              key.data()));
    }
    return it->get<double>();
}

// Kills the helper when its deadline passes while the exchange still runs.
// The caller touches the child only after stop().
class Watchdog {
  public:
    Watchdog(ChildProcess& child, SteadyTime deadline)
        : thread_([this, &child, deadline] {
              std::unique_lock lock(mu_);
              // The predicate covers both a stop() that came before the wait began and spurious
              // wake-ups; the branch is entered only if the deadline passed with stopped_ still
              // false.
              if (!cv_.wait_until(lock, deadline, [this] { return stopped_; })) {
                  // The kill and the flag share one hold of the lock. A reader that sees the pipe
                  // close because of this kill and then calls fired() blocks until the flag is
                  // set, so it cannot miss the timeout.
                  child.kill();
                  fired_ = true;
              }
          }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // May be called repeatedly: the result path, the Reaper and the destructor all do, and
    // joinable() makes the later calls harmless. The lock is released before the join because the
    // thread has to take it again to leave its wait.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Writes the request; the PDF's Base64 text goes out as it is (Base64 needs
// no JSON escapes), without a second full-size copy.
Status writeRequest(int fd, std::string_view pdfBase64, X509* certificate,
                    const PDFOptions& options) {
    // Opens the object and the "pdf" string by hand; the string stays open until the quote written
    // in front of the tail.
    if (auto s = writeAll(fd, "{\"pdf\":\""); !s) {
        return s;
    }
    if (auto s = writeAll(fd, pdfBase64); !s) {
        return s;
    }
    Json rest = Json::object();
    rest["certificate"] = base64Encode(certificateDer(certificate));
    rest["page"] = options.Page;
    rest["appearance"] = toJson(options);
    std::string tail = writeJson(rest);  // {"certificate":...}\n
    // With the first brace turned into a comma, the pieces join as {"pdf":"<Base64>", followed by
    // the other fields, and the tail's own closing brace ends the whole object.
    tail[0] = ',';                       // continues the object opened above
    return writeAll(fd, "\"" + tail);
}

// The document's size from its Base64 text: 1 byte to 20 MiB.
Status checkPDFSize(std::string_view pdfBase64) {
    // Works from the text's length rules, so an oversized document is refused without a decoded
    // copy. A malformed text gets the same message as a wrong size.
    auto size = base64DecodedLength(pdfBase64);
    if (!size || *size == 0 || *size > kMaxPDFSize) {
        return fail(kPDFSizeText);
    }
    return {};
}

}  // namespace

// Empty texts and an empty image are left out, while page, visible and the box are written even
// when zero or false.
Json toJson(const PDFOptions& o) {
    Json j = Json::object();
    if (!o.Reason.empty()) {
        j["reason"] = o.Reason;
    }
    if (!o.Location.empty()) {
        j["location"] = o.Location;
    }
    j["page"] = o.Page;
    j["visible"] = o.Visible;
    j["x"] = o.X;
    j["y"] = o.Y;
    j["width"] = o.Width;
    j["height"] = o.Height;
    if (!o.Image.empty()) {
        j["image"] = base64Encode(o.Image);
    }
    return j;
}

Result<PDFOptions> pdfOptionsFromJson(const Json& j) {
    PDFOptions o;
    if (j.is_null()) {
        return o;
    }
    if (!j.is_object()) {
        return fail("json: pdfOptions is not an object");
    }
    // Read at 64 bits so that a value too large for Page is caught by the range check below;
    // 4294967296 would otherwise be cut down to 0.
    uint64_t page = 0;
    Status s;
    // The chain stops at the first field that fails, and s then holds that field's error. Fields
    // already stored in o do not matter, since o is dropped.
    if (!(s = take(jsonString(j, "reason"), o.Reason)) ||
        !(s = take(jsonString(j, "location"), o.Location)) ||
        !(s = take(jsonUint(j, "page"), page)) || !(s = take(jsonBool(j, "visible"), o.Visible)) ||
        !(s = take(jsonNumber(j, "x"), o.X)) || !(s = take(jsonNumber(j, "y"), o.Y)) ||
        !(s = take(jsonNumber(j, "width"), o.Width)) ||
        !(s = take(jsonNumber(j, "height"), o.Height)) ||
        !(s = take(jsonBytes(j, "image"), o.Image))) {
        return std::unexpected(s.error());
    }
    if (page > UINT32_MAX) {
        return fail("json: field page is out of range");
    }
    o.Page = static_cast<uint32_t>(page);
    return o;
}

Result<std::string> pdfHelperPath() {
    auto dir = executableDir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return *dir + "/" + kPDFHelperName;
}

Result<Bytes> signPDFWithOptions(const Bytes& pdf, X509* certificate, InvoiceSigner& signer,
                                 const PDFOptions& options) {
    if (pdf.empty() || pdf.size() > kMaxPDFSize) {
        return fail(kPDFSizeText);
    }
    auto path = pdfHelperPath();
    if (!path) {
        return std::unexpected(path.error());
    }
    return signPDFWithHelper({.program = *path}, pdf, certificate, signer, options);
}

Result<Bytes> signPDFWithHelper(const PDFHelperLaunch& launch, const Bytes& pdf, X509* certificate,
                                InvoiceSigner& signer, const PDFOptions& options) {
    // Checked before encoding, so an oversized input does not cost a Base64 copy a third larger
    // than itself.
    if (pdf.empty() || pdf.size() > kMaxPDFSize) {
        return fail(kPDFSizeText);
    }
    auto signedPdf =
        signPDFBase64WithHelper(launch, base64Encode(pdf), certificate, signer, options);
    if (!signedPdf) {
        return std::unexpected(signedPdf.error());
    }
    return base64Decode(*signedPdf);
}

Result<std::string> signPDFBase64(std::string_view pdfBase64, X509* certificate,
                                  InvoiceSigner& signer, const PDFOptions& options) {
    // Comes before the path lookup so that a bad size is reported as such even when the
    // executable's folder cannot be found.
    if (auto s = checkPDFSize(pdfBase64); !s) {
        return std::unexpected(s.error());
    }
    auto path = pdfHelperPath();
    if (!path) {
        return std::unexpected(path.error());
    }
    return signPDFBase64WithHelper({.program = *path}, pdfBase64, certificate, signer, options);
}

Result<std::string> signPDFBase64WithHelper(const PDFHelperLaunch& launch,
                                            std::string_view pdfBase64, X509* certificate,
                                            InvoiceSigner& signer, const PDFOptions& options) {
    if (auto s = checkPDFSize(pdfBase64); !s) {
        return std::unexpected(s.error());
    }
    // Fixed before the start, so launching the helper counts against the limit; the same instant
    // serves the watchdog and the final wait.
    SteadyTime deadline = std::chrono::steady_clock::now() + launch.deadline;
    ChildOptions o;
    o.program = launch.program;
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    o.err = Stream::Null;
    o.ownProcessGroup = true;
    auto child = ChildProcess::start(o);
    if (!child) {
        return failWrap("không mở được PDF helper: %w", child.error());
    }
    // The pipe ends are taken out of the child so that standard input can be closed on its own,
    // which is how the helper learns that no more is coming.
    UniqueFd in = std::move(child->stdinPipe());
    UniqueFd out = std::move(child->stdoutPipe());
    Watchdog watchdog(*child, deadline);
    // Every way out: standard input closed, the helper killed unless it has
    // ended, and reaped.
    struct Reaper {
        // Declared after the pipes and the watchdog, so it is destroyed before them and its
        // references stay valid. The watchdog is stopped before poll() because its thread might
        // otherwise call kill() on the child at the same time.
        ChildProcess& child;
        UniqueFd& in;
        Watchdog& watchdog;
        ~Reaper() {
            in.reset();
            watchdog.stop();
            if (!child.poll()) {
                child.kill();
            }
            child.wait();
        }
    } reaper{*child, in, watchdog};

    if (auto s = writeRequest(in.get(), pdfBase64, certificate, options); !s) {
        return std::unexpected(s.error());
    }

    // The limit counts Base64 text, not PDF bytes: 41943040 characters hold at most 31457280
    // bytes, so a signed copy of a 20971520-byte PDF has about 10 MiB to grow.
    JsonStreamReader reader(out.get(), kPDFHelperReadLimit, "PDF helper output");
    bool signatureSent = false;
    for (;;) {
        auto message = reader.next();
        if (message && !message->is_object()) {
            message = std::unexpected(Error("message is not a JSON object"));
        }
        // After a failed read this is only an empty placeholder; the test below looks at message
        // first.
        Result<std::string> type = message ? jsonString(*message, "type") : std::string();
        if (!message || !type) {
            Error cause = !message ? message.error() : type.error();
            if (!message && reader.limitReached()) {
                cause = Error(kPDFHelperOverLimitText);
            }
            // A killed helper shows up here as a plain read failure, so the time limit is added to
            // the cause; with the default deadline the text ends in "90000 ms".
            if (watchdog.fired()) {
                cause = Error(strformat("%s (stopped at its time limit of %lld ms)",
                                        cause.text().c_str(),
                                        static_cast<long long>(launch.deadline.count())));
            }
            return failWrap("PDF helper: %w", cause);
        }
        if (*type == "error") {
            // An error message whose own text cannot be read still ends the signing, with nothing
            // after the prefix.
            auto text = jsonString(*message, "error");
            return fail("PDF: " + text.value_or(std::string()));
        }
        if (*type == "digest") {
            auto digest = jsonBytes(*message, "digest");
            if (!digest) {
                return failWrap("PDF helper: %w", digest.error());
            }
            // Checked before the signer is called: one run yields at most one signature, and only
            // over a 32-byte value, the length of a SHA-256 digest.
            if (signatureSent || digest->size() != 32) {
                return fail(kPDFInvalidRequestText);
            }
            auto signature = signer.Sign(*digest);
            if (!signature) {
                return std::unexpected(signature.error());
            }
            Json reply = Json::object();
            reply["signature"] = base64Encode(*signature);
            if (auto s = writeAll(in.get(), writeJson(reply)); !s) {
                return std::unexpected(s.error());
            }
            signatureSent = true;
            continue;
        }
        if (*type == "result") {
            // The signed PDF stays in Base64; it is checked, not decoded.
            std::string signedPdf;
            // A missing or null field leaves signedPdf empty, which the size test below turns into
            // kPDFNoDocumentText.
            auto it = message->find("pdf");
            if (it != message->end() && !it->is_null()) {
                if (!it->is_string()) {
                    return fail("PDF helper: json: field pdf is not a string");
                }
                signedPdf = std::move(it->get_ref<std::string&>());
            }
            auto size = base64DecodedLength(signedPdf);
            if (!size) {
                return failWrap("PDF helper: %w", size.error());
            }
            // A document that arrives before any digest was signed is refused too, however well
            // formed it is.
            if (!signatureSent || *size == 0) {
                return fail(kPDFNoDocumentText);
            }
            // Closing the input lets a helper that still reads see its end and exit. The watchdog
            // goes next, as wait() touches the child; from here the deadline is kept by wait()
            // itself.
            in.reset();
            watchdog.stop();
            ExitStatus status = child->wait(deadline);
            // A complete document is not enough: it is discarded if the helper does not end
            // successfully.
            if (!status.success()) {
                return fail(status.text());
            }
            return signedPdf;
        }
        return fail(kPDFUnexpectedText);
    }
}

namespace {

bool isPdfSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

// Skips white space, then reads a decimal number of at most 15 digits.
std::optional<uint64_t> pdfNumber(std::string_view text, size_t& p) {
    while (p < text.size() && isPdfSpace(text[p])) {
        ++p;
    }
    uint64_t value = 0;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 15) {
        value = value * 10 + static_cast<uint64_t>(text[p] - '0');
        ++p;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Status checkPDFBeforeSigning(std::string_view pdf) {
    if (pdf.empty() || pdf.size() > kMaxPDFSize) {
        return fail(kPDFSizeText);
    }
    // The helper's reader takes the last "startxref" that begins within the
    // file's last 1054 bytes, and reads the cross-reference at the offset after
    // it; the texts are its own.
    constexpr std::string_view kStartXref = "startxref";
    constexpr size_t kWindow = 1054;
    size_t from = pdf.size() > kWindow ? pdf.size() - kWindow : 0;
    std::optional<uint64_t> offset;
    if (size_t at = pdf.substr(from).rfind(kStartXref); at != std::string_view::npos) {
        // The match position is relative to the window. In a file of 5000 bytes, from is 3946; a
        // match at 1000 puts p at 3946 + 1000 + 9 = 4955, just after the keyword.
        size_t p = from + at + kStartXref.size();
        offset = pdfNumber(pdf, p);
    }
    if (!offset) {
        return fail("PDF: can't find startxref");
    }
    // A cross-reference table ("xref"), or the object of a cross-reference
    // stream ("12 0 obj").
    size_t q = *offset < pdf.size() ? static_cast<size_t>(*offset) : pdf.size();
    while (q < pdf.size() && isPdfSpace(pdf[q])) {
        ++q;
    }
    if (pdf.substr(q, 4) == "xref") {
        return {};
    }
    // Both calls advance q: for "12 0 obj" the first reads 12, the second 0, and q is left at the
    // space before "obj".
    if (pdfNumber(pdf, q) && pdfNumber(pdf, q)) {
        while (q < pdf.size() && isPdfSpace(pdf[q])) {
            ++q;
        }
        if (pdf.substr(q, 3) == "obj") {
            return {};
        }
    }
    return fail(
        strformat("PDF: offset %llu: xref not found", static_cast<unsigned long long>(*offset)));
}

}  // namespace quilla
