// Shedding silent connections when descriptors run short.
//
// Portal pages keep their WebSocket open for as long as the page is shown,
// and most of that time it is silent, so no listener closes a connection for
// being quiet. Descriptors are finite, though: when a new connection arrives
// and the process nears its open-files limit, or the listener that took it
// holds more than its share of that limit, the connection that has been
// silent longest is closed to make room (of that listener when it is over its
// share; else of the listener holding the most connections).
//
// Only a connection that waits for its peer can be shed: one whose request
// is being handled (a PIN window, a token worker, a reply being written)
// never is. Silence is what the kernel says of the socket: the time since it
// last received data (TCP_INFO), so a client in the middle of a large message
// is not silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quilla::net {

// What the shedder sees of one connection.
class Sheddable {
  public:
    virtual ~Sheddable() = default;
    // Whether the connection is waiting for its peer (only then may it be shed).
    virtual bool awaitingPeer() const = 0;
    // Time since the peer last sent data; nullopt when it cannot be told
    // (the connection is closed already).
    virtual std::optional<std::chrono::milliseconds> silentFor() const = 0;
    // Ends the connection at once (its own thread then closes it).
    virtual void cut() = 0;
};

class Shedder;

// The connections of one listener.
class ShedGroup {
  public:
    explicit ShedGroup(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

  private:
    friend class Shedder;
    std::string name_;
    std::vector<Sheddable*> members_;  // guarded by the shedder's lock
};

// Descriptors kept free for what is not a connection (files, the pipes of a
// token worker or a prompt window, libraries): shedding starts when a new
// connection's descriptor comes within this many of the limit.
inline constexpr size_t kShedReserveMin = 32;
inline constexpr size_t kShedReserveDivisor = 16;  // or limit / 16 when larger
// The share of the limit (after the reserve) one listener may hold: a half.
inline constexpr size_t kShedShareDivisor = 2;

class Shedder {
  public:
    // The process's shedder; the limit is read from RLIMIT_NOFILE when asked.
    static Shedder& process();
    Shedder() = default;
    Shedder(const Shedder&) = delete;
    Shedder& operator=(const Shedder&) = delete;

    // A registration of one connection in a group; leave() (or destruction)
    // ends it and is idempotent. While registered the connection may be cut
    // from another thread, under the shedder's lock, so the Sheddable must
    // outlive the registration.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Shedder* shedder, std::shared_ptr<ShedGroup> group, Sheddable* member);
        Ticket(Ticket&&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() { leave(); }
        void leave();

      private:
        Shedder* shedder_ = nullptr;
        std::shared_ptr<ShedGroup> group_;
        Sheddable* member_ = nullptr;
    };

    // Registers `member` in `group` (see Ticket).
    std::unique_ptr<Ticket> enrol(std::shared_ptr<ShedGroup> group, Sheddable* member);

    // Called by a listener for each connection it accepts, before the
    // connection is served (and registered): `descriptor` is the accepted
    // socket's number (every lower number is in use, so it says how many
    // descriptors are open at least). Sheds one connection when the process
    // nears its limit or `group` holds more than its share; returns whether it did.
    bool admit(ShedGroup& group, int descriptor);
    // Called when accepting failed for want of descriptors: sheds one
    // connection of the largest group, unless one shed before is still
    // closing; returns whether it shed one.
    bool relieve();

    // The limit the decisions use: RLIMIT_NOFILE's soft limit, or the one
    // set here (tests).
    size_t limit() const;
    void setLimitForTesting(size_t limit);

    // Connections shed so far.
    size_t shedCount() const;

  private:
    // With mu_ held: the longest-silent connection of `g` that waits for its
    // peer and is not cut yet, or null.
    Sheddable* quietest(const ShedGroup& g) const;
    // With mu_ held: cuts the longest-silent connection of the largest group
    // that has one to shed.
    bool shedFromLargest(const char* why);
    bool shed(ShedGroup& g, const char* why);
    void leave(ShedGroup& g, Sheddable* member);

    mutable std::mutex mu_;
    std::vector<ShedGroup*> groups_;      // groups with members
    std::unordered_set<Sheddable*> cut_;  // cut and still registered
    size_t limitForTesting_ = 0;
    size_t shedCount_ = 0;
    size_t sinceLastLog_ = 0;
    std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace quilla::net
