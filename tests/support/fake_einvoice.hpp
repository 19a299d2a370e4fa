// A stand-in for the outside e-invoice service: HTTPS on 127.0.0.1 with a
// certificate from a test authority (trusted through SSL_CERT_FILE=caFile()),
// answering the invoice download and the signed-invoice submission as the test
// tells it and recording every request exactly as it arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "support/http/message.hpp"
#include "support/listener.hpp"

namespace quilla::test {

class FakeEInvoiceService {
  public:
    static constexpr const char* kDownloadTarget =
        "/api/v1/invoice/download/multiple-invoices-seller-signing";
    static constexpr const char* kSubmitTarget = "/api/v1/invoice/complete-seller-signing";

    struct Call {
        std::string method;
        std::string target;
        http::Headers headers;  // names as sent, in order
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string body = "";
        std::string location = "";  // a Location header (redirects)
        bool hang = false;          // never answer (until the client goes)
        size_t flood = 0;           // announce and send this many bytes of body
        bool cut = false;           // announce the body, send half of it, then close
    };

    FakeEInvoiceService();
    ~FakeEInvoiceService();
    FakeEInvoiceService(const FakeEInvoiceService&) = delete;
    FakeEInvoiceService& operator=(const FakeEInvoiceService&) = delete;

    // The test authority's certificate, for SSL_CERT_FILE.
    const std::string& caFile() const { return caFile_; }
    // "127.0.0.1:<port>", the DOMAIN of a signing link.
    std::string domain() const;
    int port() const { return listener_->port(); }

    void setDownload(Reply r);
    void setSubmit(Reply r);
    // Any other target answers 404 unless set here.
    void setOther(Reply r);

    std::vector<Call> calls() const;
    // Waits until `n` requests have arrived, at most `limit` (stretched by testTime()).
    bool waitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    void serve(int fd);

    TempDir dir_;
    std::string caFile_;
    void* ctx_ = nullptr;  // SSL_CTX
    std::unique_ptr<net::Listener> listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> threads_;
    Reply download_, submit_;
    Reply other_{.status = 404, .body = "404 page not found"};
    std::vector<Call> calls_;
};

}  // namespace quilla::test
