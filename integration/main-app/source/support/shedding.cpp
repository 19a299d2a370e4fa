#include "support/shedding.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "support/log.hpp"

namespace quilla::net {

Shedder& Shedder::process() {
    // Never destroyed: connections may leave it while the process exits.
    static Shedder* shedder = new Shedder;
    return *shedder;
}

Shedder::Ticket::Ticket(Shedder* shedder, std::shared_ptr<ShedGroup> group, Sheddable* member)
    : shedder_(shedder), group_(std::move(group)), member_(member) {}

void Shedder::Ticket::leave() {
    if (shedder_ == nullptr) {
        return;
    }
    std::lock_guard lock(shedder_->mu_);
    if (member_ != nullptr) {
        shedder_->leave(*group_, member_);
        member_ = nullptr;
    }
}

std::unique_ptr<Shedder::Ticket> Shedder::enrol(std::shared_ptr<ShedGroup> group,
                                                Sheddable* member) {
    std::lock_guard lock(mu_);
    if (group->members_.empty()) {
        groups_.push_back(group.get());
    }
    group->members_.push_back(member);
    return std::make_unique<Ticket>(this, std::move(group), member);
}

void Shedder::leave(ShedGroup& g, Sheddable* member) {
    auto it = std::find(g.members_.begin(), g.members_.end(), member);
    if (it != g.members_.end()) {
        *it = g.members_.back();
        g.members_.pop_back();
    }
    if (g.members_.empty()) {
        std::erase(groups_, &g);
    }
    cut_.erase(member);
}

size_t Shedder::limit() const {
    if (limitForTesting_ != 0) {
        return limitForTesting_;
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(lim.rlim_cur);
}

void Shedder::setLimitForTesting(size_t limit) {
    std::lock_guard lock(mu_);
    limitForTesting_ = limit;
}

size_t Shedder::shedCount() const {
    std::lock_guard lock(mu_);
    return shedCount_;
}

bool Shedder::admit(ShedGroup& group, int descriptor) {
    std::lock_guard lock(mu_);
    size_t max = limit();
    size_t reserve = std::max(kShedReserveMin, max / kShedReserveDivisor);
    size_t usable = max > reserve ? max - reserve : 1;
    size_t share = std::max<size_t>(1, usable / kShedShareDivisor);
    // The new connection is not a member yet: with it the group would hold one more.
    if (group.members_.size() >= share && shed(group, "a listener's share of descriptors")) {
        return true;
    }
    if (descriptor >= 0 && static_cast<size_t>(descriptor) + 1 >= usable) {
        return shedFromLargest("near the open-files limit");
    }
    return false;
}

bool Shedder::relieve() {
    std::lock_guard lock(mu_);
    // A connection cut before frees its descriptor as soon as its thread sees it.
    if (!cut_.empty()) {
        return false;
    }
    return shedFromLargest("out of descriptors");
}

Sheddable* Shedder::quietest(const ShedGroup& g) const {
    Sheddable* best = nullptr;
    std::chrono::milliseconds longest{-1};
    for (Sheddable* m : g.members_) {
        if (cut_.contains(m) || !m->awaitingPeer()) {
            continue;
        }
        auto silent = m->silentFor();
        if (silent && *silent > longest) {
            longest = *silent;
            best = m;
        }
    }
    return best;
}

bool Shedder::shedFromLargest(const char* why) {
    std::vector<ShedGroup*> bySize = groups_;
    std::stable_sort(bySize.begin(), bySize.end(), [](const ShedGroup* a, const ShedGroup* b) {
        return a->members_.size() > b->members_.size();
    });
    for (ShedGroup* g : bySize) {
        if (shed(*g, why)) {
            return true;
        }
    }
    return false;
}

bool Shedder::shed(ShedGroup& g, const char* why) {
    Sheddable* victim = quietest(g);
    if (victim == nullptr) {
        return false;
    }
    auto silent = victim->silentFor().value_or(std::chrono::milliseconds(0));
    victim->cut();
    cut_.insert(victim);
    ++shedCount_;
    ++sinceLastLog_;
    // One line a second at most while a flood is being shed.
    auto now = std::chrono::steady_clock::now();
    if (now - lastLog_ >= std::chrono::seconds(1)) {
        logf(
            "[NET] closed the connection silent longest on %s (%s; silent %lld ms; %zu closed "
            "since the last line, %zu in all)",
            g.name().c_str(), why, static_cast<long long>(silent.count()), sinceLastLog_,
            shedCount_);
        lastLog_ = now;
        sinceLastLog_ = 0;
    }
    return true;
}

}  // namespace quilla::net
