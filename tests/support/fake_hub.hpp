// A stand-in for the remote-signing hub server: WebSocket endpoints "/ws/host"
// and "/ws/client" on 127.0.0.1, relaying JSON messages between clients and the
// host registered under a client's `host_id`, by `request_id`, as the real hub
// does. Tests steer it (stall the upgrade, withhold "registered", drop or
// restart everything) and look at what it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/websocket.hpp"

namespace quilla::test {

class FakeHub {
  public:
    // Listens on 127.0.0.1 on a free port (or `port` when not 0).
    explicit FakeHub(int port = 0);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string baseURL() const;
    int port() const { return port_; }

    // Stops listening and closes every connection (a hub that goes away).
    void shutdown();
    // Listens again on the same port.
    void restart();
    // Closes every connection but keeps listening.
    void dropConnections();

    // While stalled, new TCP connections are accepted but their upgrade is not
    // answered (a hub that hangs during the handshake).
    void setStalled(bool stalled);
    // Whether "register_host" is answered with "registered" (default true).
    void setAnswerRegistration(bool answer);

    // Sends a raw text message to every client or host connection.
    void sendToClients(const std::string& text);
    void sendToHosts(const std::string& text);

    // Observations.
    int clientConnects() const;
    int hostConnects() const;
    int registrations() const;
    int openClients() const;
    int openHosts() const;
    int pongs() const;
    // TCP connections that hung up while their upgrade was stalled.
    int abandonedHandshakes() const;
    // TCP connections whose upgrade is being held right now.
    int stalledHandshakes() const;
    std::vector<Json> registerMessages() const;
    std::vector<std::string> requestTargets() const;  // path and query of each upgrade
    std::vector<Json> clientMessages() const;         // every message from clients
    std::set<std::string> registeredHosts() const;

    // Waits until `pred` holds (checked on every change), at most `timeout`.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct Conn {
        std::shared_ptr<WsConnection> ws;
        bool host = false;
        std::string hostID;  // set by register_host
    };

    void listen();
    void acceptLoop();
    void serve(int fd);
    void onClientMessage(const std::shared_ptr<Conn>& c, const Json& msg);
    void onHostMessage(const std::shared_ptr<Conn>& c, const Json& msg);
    void changed();

    int port_ = 0;
    int listenFd_ = -1;
    std::thread acceptThread_;
    bool stopping_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::map<std::string, std::shared_ptr<Conn>> waiting_;  // request id -> client
    std::map<std::string, std::string> requestHost_;        // request id -> host id
    bool stalled_ = false;
    bool answerRegistration_ = true;
    int clientConnects_ = 0, hostConnects_ = 0, registrations_ = 0, pongs_ = 0, abandoned_ = 0,
        stalledNow_ = 0;
    std::vector<Json> registerMessages_;
    std::vector<Json> clientMessages_;
    std::vector<std::string> targets_;
};

}  // namespace quilla::test
