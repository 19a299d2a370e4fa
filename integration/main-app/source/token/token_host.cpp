/*
 * Keeps one WebSocket to the hub open and serves the token requests that arrive on it. connect
 * dials, sends the registration and publishes the link; readLoop then reads from it on a thread of
 * its own, gives list and sign requests to further threads running handle, and on a failed read
 * drops the link and starts reconnect, which calls connect until one attempt succeeds. The threads
 * are detached and share ownership of State, so they may outlive the TokenHostMode object. The
 * link pointer under mu decides which connection is current: a thread holding another one neither
 * changes the shared state nor answers its request.
 */
#include "token/token_host.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "support/websocket.hpp"
#include "token/hub_protocol.hpp"

namespace quilla {

using Clock = std::chrono::steady_clock;

namespace {
// One connection to the hub and its read deadline (0: none).
struct HostLink {
    std::shared_ptr<WsConnection> ws;
    // Held as clock ticks so that it fits an atomic. readLoop loads it again before each read, so
    // a new value takes effect from the next read on.
    std::atomic<int64_t> readDeadline{0};
};

int64_t toTicks(SteadyTime t) {
    return t.time_since_epoch().count();
}

// Flooring cuts off the time of day and no local time zone is applied: 2025-03-09 23:59:59 gives
// "2025-03-09".
std::string expiryDate(Seconds t) {
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{days};
    return strformat("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

int64_t millisSince(SteadyTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
}  // namespace

// Whatever the detached threads use must live here and not in TokenHostMode, because destroying
// the owner only requests a stop and does not join them. The last holder of the shared pointer
// frees it.
struct TokenHostMode::State : std::enable_shared_from_this<State> {
    std::string hubURL;
    std::string hostName;
    std::string token;  // a secret: never logged
    std::shared_ptr<TokenAccess> reader;
    HostTimings timings;

    // Guards hostID, link and registered. Never held during a scan, a signing,
    // a dial or a write.
    mutable std::mutex mu;
    std::string hostID;
    std::shared_ptr<HostLink> link;
    bool registered = false;

    // A stop request cannot be withdrawn, so a stopped host stays stopped and a new object is
    // needed to connect again.
    std::stop_source stopSource;
    std::mutex waitMu;
    std::condition_variable_any waitCv;

    // The predicate is constantly false, so only the timeout or a stop request ends the wait, and
    // a spurious wake-up goes back to sleep. The stop token wakes the wait by itself; nothing has
    // to notify waitCv. Returns true when the caller should give up, at once if the stop came
    // earlier.
    bool sleepOrStop(std::chrono::milliseconds d) {
        auto stop = stopSource.get_token();
        std::unique_lock lock(waitMu);
        waitCv.wait_for(lock, stop, d, [] { return false; });
        return stop.stop_requested();
    }

    std::shared_ptr<HostLink> current() {
        std::lock_guard lock(mu);
        return link;
    }

    Result<std::shared_ptr<HostLink>> connect();
    void readLoop(std::shared_ptr<HostLink> l);
    void handle(std::shared_ptr<HostLink> l, Json msg);
    void heartbeat();
    void reconnect();
    void startReadLoop(std::shared_ptr<HostLink> l) {
        std::thread([self = shared_from_this(), l] { self->readLoop(l); }).detach();
    }
    // A stop that arrives just after this check is still caught, since reconnect sleeps through
    // sleepOrStop before it dials.
    void startReconnect() {
        if (!stopSource.stop_requested()) {
            std::thread([self = shared_from_this()] { self->reconnect(); }).detach();
        }
    }
    // A failed write is dropped here. The heartbeat tests its own writes and closes a link on
    // which one fails.
    void send(const std::shared_ptr<HostLink>& l, const Json& msg) {
        (void)l->ws->write(writeJsonCompact(msg), Clock::now() + timings.write);
    }
};

// The id depends on the serial text alone, so the same certificate gives the same id after a
// restart or on another machine.
std::string hostIDFromSerial(const std::string& serial) {
    Bytes digest = sha256Of(stringToBytes(serial));
    digest.resize(16);
    return hexLower(digest);
}

// Every failure returns before link is set, so a failed attempt leaves no current connection
// behind. The token is looked up afresh each time, which lets a later attempt succeed once a token
// has been plugged in.
Result<std::shared_ptr<HostLink>> TokenHostMode::State::connect() {
    auto base = parseUrl(hubURL);
    if (!base || base->host.empty()) {
        return fail("địa chỉ Hub không hợp lệ");
    }
    // Built with the secret token, so this value must stay out of the logs; the log line below
    // prints hubURL instead.
    auto url = hubEndpointURL(hubURL, "/ws/host", token, false);
    if (!url) {
        return fail("địa chỉ Hub không hợp lệ");
    }
    if (!reader) {
        return fail("không có driver Token Reader");
    }
    auto tokens = reader->ListTokens();
    if (!tokens || tokens->empty()) {
        return fail("không có USB Token nào đang cắm để làm Token Host");
    }
    // Only the first token's first certificate identifies the host. Other tokens can still be
    // reached, because requests name their own slot.
    auto certs = reader->ListCertificates(tokens->front().SlotID);
    if (!certs || certs->empty()) {
        return fail("USB Token không có chứng thư số hợp lệ");
    }
    const CertificateInfo& first = certs->front();
    std::string id;
    {
        std::lock_guard lock(mu);
        // An empty serial keeps the id from the constructor or from an earlier connect. The id is
        // copied out so that the registration can be built and written without the lock.
        if (!first.SerialNumber.empty()) {
            hostID = hostIDFromSerial(first.SerialNumber);
        }
        id = hostID;
    }
    WsDialOptions options;
    options.handshakeTimeout = timings.handshake;
    auto ws = WsConnection::dial(*url, options, stopSource.get_token());
    // The stop may arrive while the dial is succeeding. The new connection is not in link yet, so
    // Stop cannot close it and it has to be closed here.
    if (stopSource.stop_requested()) {
        if (ws) {
            (*ws)->close();
        }
        return fail("Host đã dừng");
    }
    if (!ws) {
        return fail("không kết nối được Hub");
    }
    // The registration is written before the connection becomes current, so it
    // is always the first message on it, and no lock is held while writing.
    Json reg = Json::object();
    reg["type"] = "register_host";
    reg["host_id"] = id;
    reg["name"] = hostName;
    reg["cert_subject"] = first.Subject;
    reg["cert_serial"] = first.SerialNumber;
    reg["cert_expiry"] = expiryDate(first.NotAfter);
    reg["cert_raw_b64"] = base64Encode(first.Raw);
    auto l = std::make_shared<HostLink>();
    l->ws = *ws;
    if (auto w = l->ws->write(writeJsonCompact(reg), Clock::now() + timings.write); !w) {
        l->ws->close();
        return std::unexpected(w.error());
    }
    // This is a fixed moment, by default 20 seconds after the write, so pings received in the
    // meantime do not extend it. It must be set before readLoop starts, which both callers do only
    // after this function returns.
    l->readDeadline = toTicks(Clock::now() + timings.registration);
    {
        std::lock_guard lock(mu);
        // Stop requests the stop before it takes mu. So either this check sees the request, or
        // Stop takes the lock later, finds the link published below and closes it; no connection
        // slips between the two.
        if (stopSource.stop_requested()) {
            l->ws->close();
            return fail("Host đã dừng");
        }
        link = l;
        registered = false;
    }
    logf("[HOST] 🔌 Connected to Hub: %s (host_id: %s)", hubURL.c_str(), shortID(id).c_str());
    return l;
}

// Serves a single link and ends only when a read fails, be it from a lost connection or a passed
// deadline.
void TokenHostMode::State::readLoop(std::shared_ptr<HostLink> l) {
    for (;;) {
        int64_t ticks = l->readDeadline.load();
        std::optional<SteadyTime> deadline;
        if (ticks != 0) {
            deadline = SteadyTime(SteadyTime::duration(ticks));
        }
        auto text = l->ws->read(deadline);
        if (!text) {
            bool wasCurrent = false;
            {
                std::lock_guard lock(mu);
                // Stop takes the link out before closing it, so after a stop this comparison fails
                // and no reconnect is started.
                if (link == l) {
                    link.reset();
                    registered = false;
                    wasCurrent = true;
                }
            }
            l->ws->close();
            logf("[HOST] Disconnected: %s", text.error().what());
            if (wasCurrent) {
                startReconnect();
            }
            return;
        }
        auto parsed = parseJson(*text);
        // A message that is not a JSON object is skipped and the connection is kept.
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        std::string type = hubString(*parsed, "type");
        if (type == "ping") {
            if (auto cur = current()) {
                Json pong = Json::object();
                pong["type"] = "pong";
                send(cur, pong);
            }
        } else if (type == "registered") {
            // Once the registration is confirmed, reads wait without a limit.
            l->readDeadline = 0;
            bool isCurrent = false;
            {
                std::lock_guard lock(mu);
                if (link == l) {
                    registered = true;
                    isCurrent = true;
                }
            }
            if (isCurrent) {
                logLine("[HOST] ✅ Registered with Hub");
            }
        } else if (type == "sign_request" || type == "sign_raw_request" ||
                   type == "list_certs_request" || type == "list_tokens_request") {
            // A signing may take long, so it gets its own thread and the loop goes on answering
            // pings. Several requests can run at once and finish in another order; the request_id
            // copied into each reply tells them apart. The link goes along so that handle can
            // check whether it is still current.
            std::thread([self = shared_from_this(), l, msg = std::move(*parsed)]() mutable {
                self->handle(l, std::move(msg));
            }).detach();
        }
    }
}

void TokenHostMode::State::handle(std::shared_ptr<HostLink> l, Json msg) {
    auto start = Clock::now();
    std::string type = hubString(msg, "type");
    Json reply = Json::object();
    reply["request_id"] = hubString(msg, "request_id");
    if (type == "list_tokens_request") {
        reply["type"] = "list_tokens_response";
        auto tokens = reader->ListTokens();
        if (tokens) {
            Json list = Json::array();
            for (const auto& t : *tokens) {
                list.push_back(hubTokenJson(t));
            }
            reply["tokens"] = std::move(list);
        } else {
            reply["error"] = tokens.error().text();
        }
    } else if (type == "list_certs_request") {
        reply["type"] = "list_certs_response";
        auto certs = reader->ListCertificates(hubUint(msg, "slot_id"));
        if (certs) {
            Json list = Json::array();
            for (const auto& c : *certs) {
                list.push_back(hubCertificateJson(c));
            }
            reply["certs"] = std::move(list);
        } else {
            reply["error"] = certs.error().text();
        }
    } else {
        // readLoop lets only the two sign types get this far. "sign_request" carries a finished
        // digest in "hash", "sign_raw_request" the data itself in "data".
        bool raw = type == "sign_raw_request";
        reply["type"] = raw ? "sign_raw_response" : "sign_response";
        uint64_t slot = hubUint(msg, "slot_id");
        std::string pin = hubString(msg, "pin");
        Bytes certID = hubBytes(msg, "cert_id");
        Bytes input = hubBytes(msg, raw ? "data" : "hash");
        auto signature = raw ? reader->SignRawData(slot, pin, certID, input)
                             : reader->SignHash(slot, pin, certID, input);
        int64_t ms = millisSince(start);
        reply["duration_ms"] = ms;
        const char* op = raw ? "SignRawData" : "SignHash";
        if (signature) {
            reply["signature"] = base64Encode(*signature);
            // Raw data reaches the log only as a size, while a hash is printed in full. The PIN
            // belongs in neither line.
            if (raw) {
                logf("[HOST] ✅ %s OK (%lldms, %zu bytes sig, %zu bytes data)", op,
                     static_cast<long long>(ms), signature->size(), input.size());
            } else {
                logf("[HOST] ✅ %s OK (%lldms, %zu bytes sig, hash=%s)", op,
                     static_cast<long long>(ms), signature->size(), hexLower(input).c_str());
            }
        } else {
            reply["error"] = signature.error().text();
            logf("[HOST] ❌ %s failed (%lldms): %s", op, static_cast<long long>(ms),
                 signature.error().what());
        }
    }
    // If the connection was replaced or closed during the work, the reply is dropped and not sent
    // on the newer link, which never carried this request.
    if (current() == l) {
        send(l, reply);
    }
}

// One loop serves all successive connections and does nothing while there is none. After a failed
// write it only closes the socket; clearing link and reconnecting stay with readLoop, so that both
// happen in one place.
void TokenHostMode::State::heartbeat() {
    while (!sleepOrStop(timings.heartbeat)) {
        if (auto cur = current()) {
            Json pong = Json::object();
            pong["type"] = "pong";
            if (!cur->ws->write(writeJsonCompact(pong), Clock::now() + timings.write)) {
                cur->ws->close();
            }
        }
    }
}

void TokenHostMode::State::reconnect() {
    for (int attempt = 1;; ++attempt) {
        // The pause comes before the first attempt too, and its length does not grow: by default
        // there are 5 seconds before each try.
        if (sleepOrStop(timings.reconnect)) {
            return;
        }
        logf("[HOST] Reconnecting... (%d)", attempt);
        auto l = connect();
        if (l) {
            // This thread ends here. If the new connection drops later, its readLoop starts the
            // next reconnect, whose count begins at 1 again.
            startReadLoop(*l);
            return;
        }
        if (stopSource.stop_requested()) {
            return;
        }
    }
}

// Starts no thread, so the fields can be filled without the lock.
TokenHostMode::TokenHostMode(std::string hubURL, std::string hostID, std::string hostName,
                             std::string token, std::shared_ptr<TokenAccess> reader,
                             const HostTimings& timings)
    : state_(std::make_shared<State>()) {
    state_->hubURL = std::move(hubURL);
    state_->hostID = std::move(hostID);
    state_->hostName = std::move(hostName);
    state_->token = std::move(token);
    state_->reader = std::move(reader);
    state_->timings = timings;
}

TokenHostMode::~TokenHostMode() {
    Stop();
}

// The heartbeat starts first because it must also run when this connect fails and a later one
// succeeds. Call this once per object, since each call adds another heartbeat thread.
Status TokenHostMode::Start() {
    std::thread([self = state_] { self->heartbeat(); }).detach();
    auto l = state_->connect();
    if (!l) {
        state_->startReconnect();
        return std::unexpected(l.error());
    }
    state_->startReadLoop(*l);
    return {};
}

// The stop request must stay ahead of the lock; the check in connect relies on that order. The
// socket is closed after the lock is released, and a second call finds no link and does nothing
// more.
void TokenHostMode::Stop() {
    state_->stopSource.request_stop();
    std::shared_ptr<HostLink> l;
    {
        std::lock_guard lock(state_->mu);
        l.swap(state_->link);
        state_->registered = false;
    }
    if (l) {
        l->ws->close();
    }
}

bool TokenHostMode::IsConnected() const {
    std::lock_guard lock(state_->mu);
    return state_->link != nullptr && state_->registered;
}

std::string TokenHostMode::HostID() const {
    std::lock_guard lock(state_->mu);
    return state_->hostID;
}

// Needs no lock, as the token is not changed after construction.
bool TokenHostMode::UsesToken(const std::string& token) const {
    return state_->token == token;
}

}  // namespace quilla
