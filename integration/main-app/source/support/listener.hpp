// Listening sockets: open one address (with a list of ports to fall back on),
// accept connections, and hand each one over. A Listener does nothing else:
// no reading, no TLS, no sniffing, so a slow or silent client can never hold
// up the accepting of the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace quilla::net {

class Listener {
  public:
    // Opens a listening TCP socket on `host` (a literal address such as
    // "127.0.0.1" or "::1"; an IPv6 listener is IPv6-only) and `port` (0: any
    // free port). The error reads "listen tcp 127.0.0.1:8768: Address already
    // in use".
    static Result<std::unique_ptr<Listener>> open(const std::string& host, uint16_t port);
    // Tries `ports` in order and keeps the first that opens; the error is the
    // last port's.
    static Result<std::unique_ptr<Listener>> openFirst(const std::string& host,
                                                       const std::vector<uint16_t>& ports);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // "127.0.0.1:8768" or "[::1]:8768".
    std::string address() const;

    // Accepts until stop(), handing every connection to `onAccept` on this
    // thread (it must return at once: it starts the connection's own thread).
    // Running out of descriptors first asks the relief set below to free one,
    // else pauses accepting briefly instead of failing. Returns an error only
    // when accepting fails for good.
    Status run(const std::function<void(UniqueFd)>& onAccept);
    // Called by run() when accepting fails for want of descriptors; it says
    // whether it freed one (accepting is then tried again at once). Set it
    // before run().
    void onDescriptorsExhausted(std::function<bool()> relieve) { relieve_ = std::move(relieve); }
    // Ends run() from any thread and closes the socket; idempotent.
    void stop();

  private:
    Listener(UniqueFd fd, std::string host, uint16_t port);
    UniqueFd fd_;
    std::string host_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::function<bool()> relieve_;
};

}  // namespace quilla::net
