// A WebSocket client of the tests' own (Boost.Beast, not the agent's kit): it
// speaks to a bridge as a portal's page does, sends text or binary messages,
// reads replies with a time limit and can drop the connection without a
// closing handshake, as a browser tab that is killed does. Every time limit
// is stretched by testTime(). A message the server refused before it was
// all sent fails to send, and what the server answered (a reply, its
// closing frame) is still read afterwards, as a browser does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace quilla::test {

class WsTestClient {
  public:
    // Opens ws://<host>:<port><target>.
    static Result<std::unique_ptr<WsTestClient>> connect(
        uint16_t port, const std::string& target = "/plugin/sign",
        const std::string& host = "127.0.0.1",
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    Status sendText(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Status sendBinary(std::string_view data,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

    struct Message {
        std::string data;
        bool binary = false;
    };
    // The next message; an error when the peer closed or nothing came in time.
    Result<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Sends `request` as a text message and returns the reply parsed (null,
    // with a test failure, when there is none or it is not JSON).
    Json request(const Json& request,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // True when the peer has closed the connection (a read fails at once or
    // within `timeout`).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The code of the server's closing frame once one was read (0 before).
    int closeCode() const;

    // Drops the TCP connection without a closing handshake.
    void drop();

    struct Impl;

  private:
    explicit WsTestClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilla::test
