#include "fake_hub.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/codec.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "timing.hpp"

namespace quilla::test {

HubClientTimings stretchedHubClientTimings() {
    HubClientTimings t;
    for (auto* deadline : {&t.handshake, &t.listTokens, &t.listCertificates, &t.sign}) {
        *deadline = testTime(*deadline);
    }
    return t;
}

namespace {
using Clock = std::chrono::steady_clock;

std::string hubText(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

void sendJson(const std::shared_ptr<WsConnection>& ws, const Json& msg) {
    (void)ws->write(writeJsonCompact(msg), testDeadline(std::chrono::seconds(5)));
}

// Looks at the request head without taking it off the socket: true when it
// asks for a WebSocket upgrade (the head is then read by the WebSocket accept).
bool isUpgrade(int fd) {
    char buf[16384];
    auto deadline = testDeadline(std::chrono::seconds(10));
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;  // gone: the HTTP side sees the end and closes
        }
        if (n > 0) {
            std::string_view head(buf, static_cast<size_t>(n));
            size_t end = head.find("\r\n\r\n");
            if (end != std::string_view::npos || static_cast<size_t>(n) == sizeof buf) {
                std::string lower = toLowerAscii(head.substr(0, end));
                return lower.find("\r\nupgrade:") != std::string::npos &&
                       lower.find("websocket") != std::string::npos;
            }
        }
        // Part of the head is there: wait for the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
}  // namespace

std::string hubTimeNow() {
    return rfc3339Utc(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

FakeHub::FakeHub(int port) : port_(port) {
    http::ServerOptions options;
    options.logTag = "[FAKE-HUB]";
    options.wsReadLimit = 64u << 20;
    http::Router router;
    http::Route ws;
    ws.pattern = "/";
    ws.websocket = [this](const http::Request& q, const std::shared_ptr<WsConnection>& c) {
        serveSocket(q, c);
    };
    router.add(ws);
    server_ = std::make_unique<http::Server>(options, std::move(router));
    listen();
}

FakeHub::~FakeHub() {
    shutdown();
}

std::string FakeHub::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHub::listen() {
    auto listener = net::Listener::open("127.0.0.1", static_cast<uint16_t>(port_));
    if (!listener) {
        throw std::runtime_error("fake hub: " + listener.error().text());
    }
    listener_ = std::move(*listener);
    port_ = listener_->port();
    {
        std::lock_guard lock(mu_);
        stopping_ = false;
    }
    acceptThread_ = std::thread([this] {
        (void)listener_->run([this](UniqueFd fd) {
            std::lock_guard lock(mu_);
            threads_.emplace_back([this, fd = fd.release()] { serve(fd); });
        });
    });
}

void FakeHub::shutdown() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (listener_) {
        listener_->stop();
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    listener_.reset();
    dropConnections();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
}

void FakeHub::restart() {
    listen();
}

void FakeHub::dropConnections() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        conns = conns_;
        for (int fd : httpFds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& c : conns) {
        c->ws->close();
    }
}

void FakeHub::setStalled(bool stalled) {
    {
        std::lock_guard lock(mu_);
        stalled_ = stalled;
    }
    cv_.notify_all();
}

void FakeHub::setAnswerRegistration(bool answer) {
    std::lock_guard lock(mu_);
    answerRegistration_ = answer;
}

void FakeHub::changed() {
    cv_.notify_all();
}

void FakeHub::serve(int fd) {
    {
        std::unique_lock lock(mu_);
        bool counted = stalled_ && !stopping_;
        if (counted) {
            ++stalledNow_;
            cv_.notify_all();
        }
        while (stalled_ && !stopping_) {
            lock.unlock();
            pollfd p{fd, POLLRDHUP, 0};
            int r = ::poll(&p, 1, 20);
            lock.lock();
            if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                ++abandoned_;
                --stalledNow_;
                lock.unlock();
                changed();
                ::close(fd);
                return;
            }
        }
        if (counted) {
            --stalledNow_;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
    }
    if (!isUpgrade(fd)) {
        serveHttp(fd);
        return;
    }
    server_->serveConnection(UniqueFd(fd));
}

void FakeHub::serveSocket(const http::Request& upgrade, const std::shared_ptr<WsConnection>& ws) {
    std::string target = upgrade.target;
    auto c = std::make_shared<Conn>();
    c->ws = ws;
    c->host = startsWith(target, "/ws/host");
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            c->ws->close();
            return;
        }
        targets_.push_back(target);
        conns_.push_back(c);
        ++(c->host ? hostConnects_ : clientConnects_);
    }
    changed();
    if (!c->host) {
        sendJson(c->ws, Json{{"type", "connected"}});
    }
    for (;;) {
        auto text = c->ws->read();
        if (!text) {
            break;
        }
        auto msg = parseJson(*text);
        if (!msg || !msg->is_object()) {
            continue;
        }
        if (c->host) {
            onHostMessage(c, *msg);
        } else {
            onClientMessage(c, *msg);
        }
    }
    c->ws->close();
    // A host that goes away fails the requests it still owed.
    std::vector<std::pair<std::string, std::shared_ptr<Conn>>> orphaned;
    {
        std::lock_guard lock(mu_);
        std::erase(conns_, c);
        if (c->host && !c->hostID.empty()) {
            for (auto& [id, row] : knownHosts_) {
                if (id == c->hostID) {
                    row["lastSeen"] = hubTimeNow();
                }
            }
            for (auto it = requestHost_.begin(); it != requestHost_.end();) {
                auto w = waiting_.find(it->first);
                if (it->second == c->hostID && w != waiting_.end()) {
                    orphaned.emplace_back(it->first, w->second);
                    waiting_.erase(w);
                    it = requestHost_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (auto& [id, client] : orphaned) {
        sendJson(
            client->ws,
            Json{{"type", "error"}, {"request_id", id}, {"error", "Token Host đã ngắt kết nối"}});
    }
    changed();
}

void FakeHub::onClientMessage(const std::shared_ptr<Conn>& c, const Json& msg) {
    std::string requestID = hubText(msg, "request_id");
    std::string hostID = hubText(msg, "host_id");
    std::shared_ptr<Conn> host;
    {
        std::lock_guard lock(mu_);
        clientMessages_.push_back(msg);
        for (auto& h : conns_) {
            if (h->host && !h->hostID.empty() && h->hostID == hostID) {
                host = h;
            }
        }
        if (host) {
            waiting_[requestID] = c;
            requestHost_[requestID] = hostID;
            std::string type = hubText(msg, "type");
            if (type == "sign_request" || type == "sign_raw_request") {
                auto data = base64Decode(hubText(msg, type == "sign_request" ? "hash" : "data"));
                pendingSigns_[requestID] =
                    PendingSign{type, data ? hexLower(std::span<const uint8_t>(*data)) : ""};
            }
        }
    }
    changed();
    if (!host) {
        sendJson(c->ws, Json{{"type", "error"},
                             {"request_id", requestID},
                             {"error", "Token Host không trực tuyến"}});
        return;
    }
    sendJson(host->ws, msg);
}

void FakeHub::onHostMessage(const std::shared_ptr<Conn>& c, const Json& msg) {
    std::string type = hubText(msg, "type");
    if (type == "register_host") {
        bool answer = false;
        {
            std::lock_guard lock(mu_);
            c->hostID = hubText(msg, "host_id");
            ++registrations_;
            registerMessages_.push_back(msg);
            Json row = Json{{"id", c->hostID},
                            {"name", hubText(msg, "name")},
                            {"certSubject", hubText(msg, "cert_subject")},
                            {"certSerial", hubText(msg, "cert_serial")},
                            {"certExpiry", hubText(msg, "cert_expiry")},
                            {"lastSeen", hubTimeNow()},
                            {"ipAddress", "127.0.0.1"}};
            auto known = std::find_if(knownHosts_.begin(), knownHosts_.end(),
                                      [&](const auto& h) { return h.first == c->hostID; });
            if (known == knownHosts_.end()) {
                knownHosts_.emplace_back(c->hostID, std::move(row));
            } else {
                known->second = std::move(row);
            }
            answer = answerRegistration_;
        }
        changed();
        if (answer) {
            sendJson(c->ws, Json{{"type", "registered"}});
        }
        return;
    }
    if (type == "pong") {
        {
            std::lock_guard lock(mu_);
            ++pongs_;
        }
        changed();
        return;
    }
    std::string requestID = hubText(msg, "request_id");
    std::shared_ptr<Conn> client;
    {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(requestID);
        if (it != waiting_.end()) {
            client = it->second;
            waiting_.erase(it);
            requestHost_.erase(requestID);
        }
        if (auto p = pendingSigns_.find(requestID); p != pendingSigns_.end()) {
            std::string error = hubText(msg, "error");
            auto d = msg.find("duration_ms");
            signLogs_.insert(signLogs_.begin(),
                             Json{{"operation", p->second.operation},
                                  {"status", error.empty() ? "success" : "failed"},
                                  {"signedAt", hubTimeNow()},
                                  {"durationMs", d != msg.end() && d->is_number() ? *d : Json(0)},
                                  {"hashHex", p->second.hashHex},
                                  {"errorMsg", error}});
            pendingSigns_.erase(p);
        }
    }
    if (client) {
        sendJson(client->ws, msg);
    }
}

void FakeHub::sendToClients(const std::string& text) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        conns = conns_;
    }
    for (auto& c : conns) {
        if (!c->host) {
            (void)c->ws->write(text, testDeadline(std::chrono::seconds(5)));
        }
    }
}

void FakeHub::sendToHosts(const std::string& text) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(mu_);
        conns = conns_;
    }
    for (auto& c : conns) {
        if (c->host) {
            (void)c->ws->write(text, testDeadline(std::chrono::seconds(5)));
        }
    }
}

int FakeHub::clientConnects() const {
    std::lock_guard lock(mu_);
    return clientConnects_;
}
int FakeHub::hostConnects() const {
    std::lock_guard lock(mu_);
    return hostConnects_;
}
int FakeHub::registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
}
int FakeHub::openClients() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->host; }));
}
int FakeHub::openHosts() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->host; }));
}
int FakeHub::pongs() const {
    std::lock_guard lock(mu_);
    return pongs_;
}
int FakeHub::stalledHandshakes() const {
    std::lock_guard lock(mu_);
    return stalledNow_;
}
int FakeHub::abandonedHandshakes() const {
    std::lock_guard lock(mu_);
    return abandoned_;
}
std::vector<Json> FakeHub::registerMessages() const {
    std::lock_guard lock(mu_);
    return registerMessages_;
}
std::vector<std::string> FakeHub::requestTargets() const {
    std::lock_guard lock(mu_);
    return targets_;
}
std::vector<Json> FakeHub::clientMessages() const {
    std::lock_guard lock(mu_);
    return clientMessages_;
}
std::set<std::string> FakeHub::registeredHosts() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& c : conns_) {
        if (c->host && !c->hostID.empty()) {
            out.insert(c->hostID);
        }
    }
    return out;
}

bool FakeHub::waitUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout) const {
    auto deadline = testDeadline(timeout);
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // Conditions may also depend on the agent's side, so look again at least every 20 ms.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quilla::test
