// An HTTP CONNECT proxy for tests: every tunnel goes to 127.0.0.1 on the port
// that the CONNECT line names, whatever its host; it records the request heads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilla::test {

class FakeConnectProxy {
  public:
    FakeConnectProxy();
    ~FakeConnectProxy();
    FakeConnectProxy(const FakeConnectProxy&) = delete;
    FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request heads received, up to the blank line.
    std::vector<std::string> requests() const;

  private:
    void acceptLoop();
    void tunnel(int client);

    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::vector<std::string> requests_;
};

}  // namespace quilla::test
