// A token reader double for the hub tests: fixed tokens and certificates, a
// programmable signing, and a gate that holds every signing until opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/timing.hpp"
#include "token/token_access.hpp"

namespace quilla::test {

// Records each signing request before holding it at the gate, then produces the result through a
// replaceable function. A test can close the gate, start signings on other threads, wait until
// enough are held, change the tokens and open it again. One mutex guards the listings, the call
// log and the gate state.
class FakeToken : public TokenAccess {
  public:
    struct SignCall {
        uint64_t slot;
        std::string pin;
        Bytes certID, digest;
    };

    std::vector<TokenInfo> tokens;
    std::vector<CertificateInfo> certs;
    // The first digest byte marks the result: a digest starting with 0x07 gives 0x07 and then 255
    // bytes of 0x5A.
    std::function<Result<Bytes>(const SignCall&)> sign = [](const SignCall& c) {
        Bytes sig(256, 0x5A);
        sig[0] = c.digest.empty() ? 0 : c.digest[0];
        return Result<Bytes>(sig);
    };

    std::atomic<int> listTokenCalls{0};
    std::atomic<int> listCertCalls{0};

    Result<std::vector<TokenInfo>> ListTokens() override {
        ++listTokenCalls;
        std::lock_guard lock(mu_);
        return tokens;
    }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slot) override {
        ++listCertCalls;
        std::lock_guard lock(mu_);
        // Only the first token's slot is accepted: with slots 1 and 2 listed, asking for 2 fails.
        if (tokens.empty() || slot != tokens.front().SlotID) {
            return fail("USB đã thay đổi; vui lòng quét và chọn lại chứng thư");
        }
        return certs;
    }
    Result<Bytes> SignHash(uint64_t slot, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override {
        SignCall call{slot, pin, certID, digest};
        {
            std::unique_lock lock(mu_);
            calls_.push_back(call);
            ++waiting_;
            // Wakes waitForWaiting, which shares this condition variable. With the gate open the
            // lock is not released before the count drops again, so a signing that passes straight
            // through is not seen as held.
            cv_.notify_all();
            cv_.wait(lock, [this] { return open_; });
            --waiting_;
        }
        // Runs outside the lock, so the function may call calls() or setTokens(), but concurrent
        // signings can enter it together.
        return sign(call);
    }
    Result<Bytes> SignRawData(uint64_t slot, const std::string& pin, const Bytes& certID,
                              const Bytes& data) override {
        return SignHash(slot, pin, certID, data);  // the double signs the data as given
    }

    void closeGate() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void openGate() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitForWaiting(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, testTime(std::chrono::seconds(10)),
                            [&] { return waiting_ >= n; });
    }
    std::vector<SignCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void setTokens(std::vector<TokenInfo> t) {
        std::lock_guard lock(mu_);
        tokens = std::move(t);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
    std::vector<SignCall> calls_;
};

}  // namespace quilla::test
