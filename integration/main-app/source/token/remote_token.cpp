/*
 * Lists tokens and certificates and signs digests on a remote token host by exchanging JSON
 * messages with a hub over a WebSocket. A calling thread registers a promise under a fresh request
 * id, writes its message and waits; a detached read thread parses incoming text and fulfils the
 * promise with the matching id. When the read fails on the current connection, that thread hands
 * over to a reconnect thread, which installs a new connection and starts a new reader. Token and
 * certificate lists are cached once fetched, while signatures are requested anew each time.
 * Closing stops the threads through one stop source.
 */
#include "token/remote_token.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/websocket.hpp"
#include "token/hub_protocol.hpp"

namespace quilla {

using Clock = std::chrono::steady_clock;

// Everything the background threads touch lives here rather than in the reader. Each detached
// thread holds a shared_ptr to this state, so it stays valid until the last thread ends, even
// after the reader itself is destroyed.
struct RemoteTokenReader::State : std::enable_shared_from_this<State> {
    std::string hubURL;
    std::string jwtToken;  // a secret: never logged
    std::string hostID;
    HubClientTimings timings;

    // Guards `ws` only. Never held while dialling, writing or waiting, so a
    // request or Close is never held up by a reconnect attempt.
    std::mutex mu;
    // Null while disconnected or closed. It also names the current connection: a read loop whose
    // own connection is no longer this one must end.
    std::shared_ptr<WsConnection> ws;

    // One stop request reaches the dial, the reconnect sleep and the loops, and it cannot be
    // undone, so a closed state does not reconnect.
    std::stop_source stopSource;
    std::mutex waitMu;  // for the reconnect loop's sleep
    std::condition_variable_any waitCv;

    // Guards `pending`. Promises are fulfilled after it is released, so a woken caller does not
    // contend for it.
    std::mutex pendMu;
    // Request id to the promise its caller waits on. Whoever takes an entry out to answer it is
    // the only one to fulfil it, which matters because a second set_value on a promise throws.
    std::map<std::string, std::shared_ptr<std::promise<Json>>> pending;

    std::shared_mutex cacheMu;
    // An empty list counts as "not cached", here and for each slot in cachedCerts.
    std::vector<TokenInfo> cachedTokens;
    std::map<uint64_t, std::vector<CertificateInfo>> cachedCerts;

    Result<std::shared_ptr<WsConnection>> connect();
    void startReadLoop(std::shared_ptr<WsConnection> conn);
    void readLoop(std::shared_ptr<WsConnection> conn);
    void startReconnectLoop();
    void reconnectLoop();
    void dispatch(const std::string& text);
    void deliver(const std::string& requestID, const Json& msg);
    void dropPending(const std::string& requestID);
    Result<Json> sendAndWait(Json msg, std::chrono::milliseconds limit);
    void close();
};

// Dials and returns the connection without touching `ws`. The caller installs it under `mu`, so a
// slow handshake does not block requests.
Result<std::shared_ptr<WsConnection>> RemoteTokenReader::State::connect() {
    auto url = hubEndpointURL(hubURL, "/ws/client", jwtToken, true);
    if (!url) {
        return failWrap("connect hub client: %w", url.error());
    }
    WsDialOptions options;
    options.handshakeTimeout = timings.handshake;
    options.proxyFromEnvironment = true;
    auto conn = WsConnection::dial(*url, options, stopSource.get_token());
    if (!conn) {
        return failWrap("connect hub client: %w", conn.error());
    }
    logf("[REMOTE] 📱 Connected to Hub as Client, target host: %s", shortID(hostID).c_str());
    return conn;
}

void RemoteTokenReader::State::startReadLoop(std::shared_ptr<WsConnection> conn) {
    std::thread([self = shared_from_this(), conn] { self->readLoop(conn); }).detach();
}

void RemoteTokenReader::State::startReconnectLoop() {
    if (stopSource.stop_requested()) {
        return;
    }
    std::thread([self = shared_from_this()] { self->reconnectLoop(); }).detach();
}

void RemoteTokenReader::State::readLoop(std::shared_ptr<WsConnection> conn) {
    for (;;) {
        {
            std::lock_guard lock(mu);
            // Checked before each read: after close() or a replacement, this loop closes its own
            // connection and leaves without starting a reconnect.
            if (ws != conn) {
                conn->close();
                return;
            }
        }
        auto text = conn->read();
        if (!text) {
            bool current = false;
            {
                std::lock_guard lock(mu);
                // Only the loop that still owns `ws` clears it and starts the reconnect thread. If
                // close() has already swapped `ws` out, `current` stays false and nothing is
                // restarted.
                if (ws == conn) {
                    ws.reset();
                    current = true;
                }
            }
            conn->close();
            if (!stopSource.stop_requested()) {
                logf(
                    "[REMOTE] ⚠️ Mất kết nối Hub Server: %s. Đang tự động thử "
                    "kết "
                    "nối "
                    "lại...",
                    text.error().what());
            }
            if (current) {
                startReconnectLoop();
            }
            return;
        }
        dispatch(*text);
    }
}

void RemoteTokenReader::State::dispatch(const std::string& text) {
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        return;
    }
    const Json& msg = *parsed;
    std::string type = hubString(msg, "type");
    std::string requestID = hubString(msg, "request_id");
    if (type == "error") {
        logf("[REMOTE] ❌ Hub error: %s",
             escapeForLog(hubString(msg, "error").substr(0, 300)).c_str());
        if (!requestID.empty()) {
            deliver(requestID, msg);
            return;
        }
        // An error without a request id cannot be matched to one caller, so every waiting request
        // receives it and fails. Swapping the map out under the lock empties it in one step, so
        // deliver() cannot find and fulfil the same promises again.
        std::map<std::string, std::shared_ptr<std::promise<Json>>> waiting;
        {
            std::lock_guard lock(pendMu);
            waiting.swap(pending);
        }
        for (auto& [id, slot] : waiting) {
            slot->set_value(msg);
        }
    } else if (type == "connected") {
        logLine("[REMOTE] ✅ Hub accepted connection");
    } else if (type == "sign_response" || type == "sign_raw_response" ||
               type == "list_certs_response" || type == "list_tokens_response") {
        if (!requestID.empty()) {
            deliver(requestID, msg);
        }
    }
}

void RemoteTokenReader::State::deliver(const std::string& requestID, const Json& msg) {
    std::shared_ptr<std::promise<Json>> slot;
    {
        std::lock_guard lock(pendMu);
        auto it = pending.find(requestID);
        if (it == pending.end()) {
            return;  // timed out already, or a second reply
        }
        // The slot is taken out of the map while locked, and its shared_ptr keeps the promise
        // alive even if the waiting caller times out before set_value runs.
        slot = std::move(it->second);
        pending.erase(it);
    }
    slot->set_value(msg);
}

void RemoteTokenReader::State::dropPending(const std::string& requestID) {
    std::lock_guard lock(pendMu);
    pending.erase(requestID);
}

// Sleeps, dials and repeats until a connection is installed, one is found already in place, or a
// stop is requested. The first attempt also comes after a delay.
void RemoteTokenReader::State::reconnectLoop() {
    auto delay = timings.reconnectFirst;
    auto stop = stopSource.get_token();
    for (;;) {
        {
            std::unique_lock lock(waitMu);
            // The predicate is constantly false, so wait_for returns false on both timeout and
            // stop; the second test is what ends the loop. The stop token wakes the sleep early
            // instead of letting it run out.
            if (waitCv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) {
                return;
            }
        }
        {
            std::lock_guard lock(mu);
            if (ws) {
                return;
            }
        }
        auto conn = connect();
        if (!conn) {
            if (stop.stop_requested()) {
                return;
            }
            // The delay grows linearly after each failure and stops growing once it reaches
            // reconnectMax. With a first delay of 1 s, a step of 2 s and a maximum of 5 s, the
            // waits are 1, 3, 5, 5 s.
            if (delay < timings.reconnectMax) {
                delay += timings.reconnectStep;
            }
            continue;
        }
        bool installed = false;
        {
            std::lock_guard lock(mu);
            // The stop is tested again under `mu` because close() may have run during the dial.
            // close() requests the stop before it takes `mu`, so either this test sees the stop or
            // close() finds the new connection in `ws` and closes it.
            if (!stop.stop_requested() && !ws) {
                ws = *conn;
                installed = true;
            }
        }
        if (!installed) {
            (*conn)->close();
            return;
        }
        logLine("[REMOTE] ✅ Đã kết nối lại Hub Server thành công!");
        startReadLoop(*conn);
        return;
    }
}

// Sends one request and blocks until its reply or the deadline. `limit` covers the write and the
// wait together: if the write takes 2 s of a 10 s limit, 8 s remain for the reply.
Result<Json> RemoteTokenReader::State::sendAndWait(Json msg, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string requestID = randomHex(8);
    msg["request_id"] = requestID;
    msg["host_id"] = hostID;
    auto slot = std::make_shared<std::promise<Json>>();
    auto reply = slot->get_future();
    {
        std::lock_guard lock(pendMu);
        // Registered before the write, since the reply may arrive on the read thread before
        // write() returns. Each failure path below must drop the entry again, or it would stay in
        // the map.
        pending[requestID] = slot;
    }
    std::shared_ptr<WsConnection> conn;
    {
        std::lock_guard lock(mu);
        // Copies the pointer so the write runs without `mu`, and the connection object outlives a
        // reset of `ws` by another thread.
        conn = ws;
    }
    if (!conn) {
        dropPending(requestID);
        return fail("chưa kết nối tới Hub Server");
    }
    if (auto w = conn->write(writeJsonCompact(msg), deadline); !w) {
        dropPending(requestID);
        return failWrap("send to hub: %w", w.error());
    }
    if (reply.wait_until(deadline) != std::future_status::ready) {
        dropPending(requestID);
        return fail("hết thời gian chờ Token Host phản hồi (" + limitText(limit) + ")");
    }
    Json answer = reply.get();
    // Error messages from the hub and replies that carry an "error" text arrive the same way as
    // good answers; a non-empty text turns either into a failed Result.
    if (std::string err = hubString(answer, "error"); !err.empty()) {
        return fail(err);
    }
    return answer;
}

void RemoteTokenReader::State::close() {
    // The stop must come before `ws` is taken, so that a reconnect in progress cannot install a
    // connection afterwards. A repeated call finds `ws` null and does nothing more, which lets the
    // destructor follow an explicit Close().
    stopSource.request_stop();
    std::shared_ptr<WsConnection> conn;
    {
        std::lock_guard lock(mu);
        conn.swap(ws);
    }
    if (conn) {
        conn->close();
    }
}

RemoteTokenReader::RemoteTokenReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

RemoteTokenReader::~RemoteTokenReader() {
    Close();
}

// Returns a reader even when the hub cannot be reached: the first dial runs on the caller's
// thread, and on failure the reconnect thread takes over. Until it succeeds, requests fail at once
// as not connected.
std::shared_ptr<RemoteTokenReader> RemoteTokenReader::create(const std::string& hubURL,
                                                             const std::string& jwtToken,
                                                             const std::string& hostID,
                                                             const HubClientTimings& timings) {
    auto state = std::make_shared<State>();
    state->hubURL = hubURL;
    state->jwtToken = jwtToken;
    state->hostID = hostID;
    state->timings = timings;
    auto conn = state->connect();
    if (conn) {
        {
            std::lock_guard lock(state->mu);
            // `ws` must be set before the read loop starts, because the loop ends at once when its
            // connection is not the current one.
            state->ws = *conn;
        }
        state->startReadLoop(*conn);
    } else {
        logf("[REMOTE] ⚠️ %s", conn.error().what());
        state->startReconnectLoop();
    }
    return std::shared_ptr<RemoteTokenReader>(new RemoteTokenReader(std::move(state)));
}

std::shared_ptr<RemoteTokenReader> NewRemoteTokenReader(const std::string& hubURL,
                                                        const std::string& jwtToken,
                                                        const std::string& hostID) {
    return RemoteTokenReader::create(hubURL, jwtToken, hostID);
}

const std::string& RemoteTokenReader::GetHostID() const {
    return state_->hostID;
}

void RemoteTokenReader::Close() {
    state_->close();
}

Result<std::vector<TokenInfo>> RemoteTokenReader::ListTokens() {
    {
        std::shared_lock lock(state_->cacheMu);
        // A non-empty cached list is returned without asking the hub, so later token changes on
        // the host do not show up in it.
        if (!state_->cachedTokens.empty()) {
            return state_->cachedTokens;
        }
    }
    Json request = Json::object();
    request["type"] = "list_tokens_request";
    auto reply = state_->sendAndWait(std::move(request), state_->timings.listTokens);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    std::vector<TokenInfo> tokens;
    // A reply whose "tokens" is absent or not an array gives an empty list, not an error. Since an
    // empty list is not treated as cached, the next call asks again.
    if (auto it = reply->find("tokens"); it != reply->end() && it->is_array()) {
        for (const auto& t : *it) {
            tokens.push_back(hubTokenFromJson(t));
        }
    }
    {
        std::unique_lock lock(state_->cacheMu);
        state_->cachedTokens = tokens;
    }
    return tokens;
}

Result<std::vector<CertificateInfo>> RemoteTokenReader::ListCertificates(uint64_t slotID) {
    {
        std::shared_lock lock(state_->cacheMu);
        auto it = state_->cachedCerts.find(slotID);
        // Cached per slot; a slot whose stored list is empty is asked for again.
        if (it != state_->cachedCerts.end() && !it->second.empty()) {
            return it->second;
        }
    }
    Json request = Json::object();
    request["type"] = "list_certs_request";
    request["slot_id"] = slotID;
    auto reply = state_->sendAndWait(std::move(request), state_->timings.listCertificates);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    std::vector<CertificateInfo> certs;
    if (auto it = reply->find("certs"); it != reply->end() && it->is_array()) {
        for (const auto& c : *it) {
            certs.push_back(hubCertificateFromJson(c));
        }
    }
    {
        std::unique_lock lock(state_->cacheMu);
        state_->cachedCerts[slotID] = certs;
    }
    return certs;
}

// Sends the PIN, certificate id and digest to the host and returns the decoded signature. The
// signature is not checked against the certificate here; only a failed decode or an empty result
// is refused.
Result<Bytes> RemoteTokenReader::SignHash(uint64_t slotID, const std::string& pin,
                                          const Bytes& certID, const Bytes& digest) {
    Json request = Json::object();
    request["type"] = "sign_request";
    request["slot_id"] = slotID;
    request["pin"] = pin;
    request["cert_id"] = base64Encode(certID);
    request["hash"] = base64Encode(digest);
    auto reply = state_->sendAndWait(std::move(request), state_->timings.sign);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto signature = base64Decode(hubString(*reply, "signature"));
    if (!signature) {
        return failWrap("decode signature: %w", signature.error());
    }
    if (signature->empty()) {
        return fail("token host returned an empty signature");
    }
    return signature;
}

// Hashes the data locally with SHA-256, so the host receives only the 32-byte digest and not the
// data.
Result<Bytes> RemoteTokenReader::SignRawData(uint64_t slotID, const std::string& pin,
                                             const Bytes& certID, const Bytes& data) {
    return SignHash(slotID, pin, certID, sha256Of(data));
}

}  // namespace quilla
