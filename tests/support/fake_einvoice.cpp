#include "fake_einvoice.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/openssl_handles.hpp"
#include "support/pipes.hpp"
#include "support/strings.hpp"
#include "test_ca.hpp"
#include "timing.hpp"

namespace quilla::test {

namespace {

SSL_CTX* ctxOf(void* p) {
    return static_cast<SSL_CTX*>(p);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

bool writeAllTls(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        int n =
            SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

FakeEInvoiceService::FakeEInvoiceService() {
    // OpenSSL writes to the socket with write(): a client that gave up on a
    // long reply must end that write with an error, not the test with SIGPIPE.
    ignoreSigpipe();
    TestTlsIdentity tls = makeLoopbackTlsIdentity("Quilla Test E-Invoice CA");
    caFile_ = dir_.file("ca.pem");
    writeFile(caFile_, tls.caPem);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BioPtr certBio(
        BIO_new_mem_buf(tls.serverCertPem.data(), static_cast<int>(tls.serverCertPem.size())));
    BioPtr keyBio(
        BIO_new_mem_buf(tls.serverKeyPem.data(), static_cast<int>(tls.serverKeyPem.size())));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (ctx == nullptr || !cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        throw std::runtime_error("fake e-invoice service: TLS setup failed");
    }
    ctx_ = ctx;

    auto listener = net::Listener::open("127.0.0.1", 0);
    if (!listener) {
        throw std::runtime_error("fake e-invoice service: " + listener.error().text());
    }
    listener_ = std::move(*listener);
    acceptThread_ = std::thread([this] {
        (void)listener_->run([this](UniqueFd fd) {
            std::lock_guard lock(mu_);
            threads_.emplace_back([this, fd = fd.release()] { serve(fd); });
        });
    });
}

FakeEInvoiceService::~FakeEInvoiceService() {
    stopping_ = true;
    cv_.notify_all();
    listener_->stop();
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    SSL_CTX_free(ctxOf(ctx_));
}

std::string FakeEInvoiceService::domain() const {
    return "127.0.0.1:" + std::to_string(port());
}

void FakeEInvoiceService::setDownload(Reply r) {
    std::lock_guard lock(mu_);
    download_ = std::move(r);
}

void FakeEInvoiceService::setSubmit(Reply r) {
    std::lock_guard lock(mu_);
    submit_ = std::move(r);
}

void FakeEInvoiceService::setOther(Reply r) {
    std::lock_guard lock(mu_);
    other_ = std::move(r);
}

std::vector<FakeEInvoiceService::Call> FakeEInvoiceService::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

bool FakeEInvoiceService::waitForCalls(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testTime(limit), [&] { return calls_.size() >= n; });
}

void FakeEInvoiceService::serve(int fd) {
    auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(testTime(std::chrono::seconds(10)))
            .count();
    timeval tv{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctxOf(ctx_));
    SSL_set_fd(ssl, fd);
    auto finish = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1) {
        finish();
        return;
    }
    // The request: head up to the blank line, then Content-Length bytes.
    std::string in;
    char buf[16384];
    size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() < (64 << 10)) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            finish();
            return;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos) {
        finish();
        return;
    }
    Call call;
    std::string head = in.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    call.method = requestLine.substr(0, sp1);
    call.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = trimmed(line.substr(colon + 1));
        if (toLowerAscii(name) == "content-length") {
            contentLength = std::stoul(value);
        }
        call.headers.emplace_back(std::move(name), std::move(value));
    }
    call.body = in.substr(headEnd + 4);
    while (call.body.size() < contentLength) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        call.body.append(buf, static_cast<size_t>(n));
    }
    Reply reply;
    {
        std::lock_guard lock(mu_);
        reply = call.target == kDownloadTarget ? download_
                : call.target == kSubmitTarget ? submit_
                                               : other_;
        calls_.push_back(std::move(call));
    }
    cv_.notify_all();

    if (reply.hang) {
        // Holds the request until the client gives up or the service ends.
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                break;
            }
        }
        finish();
        return;
    }
    size_t length = reply.flood > 0 ? reply.flood : reply.body.size();
    std::string out = strformat(
        "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
        "Content-Length: %zu\r\nConnection: close\r\n",
        reply.status, reason(reply.status), length);
    if (!reply.location.empty()) {
        out += "Location: " + reply.location + "\r\n";
    }
    out += "\r\n";
    if (writeAllTls(ssl, out)) {
        if (reply.flood > 0) {
            std::string chunk(1 << 20, 'x');
            for (size_t sent = 0; sent < reply.flood && !stopping_; sent += chunk.size()) {
                if (!writeAllTls(ssl, std::string_view(chunk).substr(
                                          0, std::min(chunk.size(), reply.flood - sent)))) {
                    break;
                }
            }
        } else if (reply.cut) {
            writeAllTls(ssl, std::string_view(reply.body).substr(0, reply.body.size() / 2));
        } else {
            writeAllTls(ssl, reply.body);
        }
    }
    finish();
}

}  // namespace quilla::test
