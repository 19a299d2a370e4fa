// A stand-in for the remote-signing hub server: WebSocket endpoints "/ws/host"
// and "/ws/client" on 127.0.0.1, relaying JSON messages between clients and the
// host registered under a client's `host_id`, by `request_id`, as the real hub
// does; and on the same port the hub's HTTP API as the web page uses it
// (accounts and login, the host list, the sign history, user administration).
// Tests steer it (stall the upgrade, withhold "registered", delay or replace
// an HTTP reply, drop or restart everything) and look at what it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http/server.hpp"
#include "support/json.hpp"
#include "support/listener.hpp"
#include "support/websocket.hpp"
#include "token/remote_token.hpp"

namespace quilla::test {

// The agent's hub client timings with its reply deadlines stretched as every
// limit in the tests is (timing.hpp): for clients the tests make themselves,
// whose token host answers from workers of the (possibly sanitized) test program.
HubClientTimings stretchedHubClientTimings();

// One HTTP request as the hub received it.
struct HubHttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    http::Headers headers;
    std::string body;
    bool hadBody = false;  // a Content-Length or chunked body was announced
};

// A user account of the hub.
struct HubUser {
    int64_t id = 0;
    std::string username{};
    std::string password{};
    std::string fullName{};
    std::string company{};
    std::string taxCode{};
    std::string role = "signer";  // "admin", "signer" or "viewer"
    bool isActive = true;
    std::string lastLogin{};  // RFC 3339, empty before the first login
};

// The time now as the hub writes it: RFC 3339 in UTC, whole seconds.
std::string hubTimeNow();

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

    // HTTP API. Accounts: a login gives a fresh access token for the user.
    HubUser addUser(HubUser user);
    std::vector<HubUser> users() const;
    // An access token for a user, as a login would give it.
    std::string tokenFor(const std::string& username);
    // Extra rows of GET /api/hosts, listed after the connected token hosts.
    void addListedHost(const Json& host);
    // Entries of the sign history, newest first after the ones recorded from
    // relayed signatures.
    void addSignLog(const Json& entry);
    // The next replies to a path (without query) wait this long first (0: none).
    void setHttpDelay(const std::string& path, std::chrono::milliseconds delay);
    // Replaces the replies to a path with a fixed one.
    void setHttpReply(const std::string& path, int status, const std::string& contentType,
                      const std::string& body);
    void clearHttpReply(const std::string& path);
    std::vector<HubHttpRequest> httpRequests() const;
    // TCP connections that carried HTTP requests (not upgrades).
    int httpConnects() const;

    // Waits until `pred` holds (checked on every change), at most `timeout`
    // (stretched by testTime()).
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    struct Conn {
        std::shared_ptr<WsConnection> ws;
        bool host = false;
        std::string hostID;  // set by register_host
    };

    void listen();
    void serve(int fd);
    void serveSocket(const http::Request& upgrade, const std::shared_ptr<WsConnection>& ws);
    void onClientMessage(const std::shared_ptr<Conn>& c, const Json& msg);
    void onHostMessage(const std::shared_ptr<Conn>& c, const Json& msg);
    void changed();
    void serveHttp(int fd);
    // Answers one request of the HTTP API: status, content type, body.
    struct HttpReply {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
    };
    HttpReply answerHttp(const HubHttpRequest& req);
    HttpReply answerApi(const std::string& method, const std::string& path,
                        const std::string& query, const Json& body,
                        const std::optional<HubUser>& caller);
    // Holds a reply for `delay` unless the hub shuts down first.
    void waitOrStop(std::chrono::milliseconds delay);

    int port_ = 0;
    std::unique_ptr<net::Listener> listener_;
    // Serves the connections that the accept loop takes (HTTP and the upgrade).
    std::unique_ptr<http::Server> server_;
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

    // HTTP API state.
    std::set<int> httpFds_;  // open HTTP connections, shut down with the hub
    int httpConnects_ = 0;
    std::vector<HubUser> users_;
    int64_t nextUserID_ = 1;
    std::map<std::string, int64_t> sessions_;  // access token -> user id
    std::vector<Json> listedHosts_;
    std::vector<Json> signLogs_;  // newest first
    struct PendingSign {
        std::string operation, hashHex;
    };
    std::map<std::string, PendingSign> pendingSigns_;  // request id -> what was asked
    std::map<std::string, std::chrono::milliseconds> httpDelays_;
    std::map<std::string, HttpReply> httpReplies_;
    std::vector<HubHttpRequest> httpRequests_;
    // Every host that registered, in the order of its first registration:
    // the row of GET /api/hosts without isOnline (taken from the open connections).
    std::vector<std::pair<std::string, Json>> knownHosts_;
};

}  // namespace quilla::test
