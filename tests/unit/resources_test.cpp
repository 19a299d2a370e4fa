// The agent's own resources: libraries it opens itself, the memory budget of
// bodies and messages, and the shedding of silent connections.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/lazy_library.hpp"
#include "support/memory_budget.hpp"
#include "support/shedding.hpp"

namespace quilla {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// While it lives, the process can open no descriptor: the soft limit sits at
// the lowest free descriptor number (every lower one is in use).
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        int lowest = ::dup(0);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// A library of the system that this test program does not load itself.
constexpr const char* kSpareLibrary = "libpcsclite.so.1";

bool alreadyLoaded(const char* soname) {
    return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

TEST(LazyLibrary, AnOpenThatFailsForWantOfDescriptorsIsTriedAgain) {
    if (alreadyLoaded(kSpareLibrary)) {
        GTEST_SKIP() << kSpareLibrary << " is loaded in this process already";
    }
    LazyLibrary library(kSpareLibrary);
    // Only the library is asked while no descriptor is left; the answers are
    // looked at after (the sanitizers' own checks need a descriptor).
    std::optional<Result<void*>> refused;
    bool openAfterRefusal = true;
    bool symbolAfterRefusal = true;
    {
        NoDescriptorsLeft none;
        refused.emplace(library.handle());
        openAfterRefusal = library.isOpen();
        symbolAfterRefusal = library.symbol("SCardEstablishContext").has_value();
    }
    ASSERT_FALSE(*refused);
    EXPECT_THAT(refused->error().text(), HasSubstr("cannot open libpcsclite.so.1"));
    EXPECT_THAT(refused->error().text(), HasSubstr("Too many open files"));
    EXPECT_FALSE(openAfterRefusal);
    EXPECT_FALSE(symbolAfterRefusal);
    auto h = library.handle();
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_TRUE(library.isOpen());
    EXPECT_TRUE(library.symbol("SCardEstablishContext"));
    EXPECT_THAT(library.symbol("NoSuchFunction").error().text(),
                HasSubstr("libpcsclite.so.1 has no NoSuchFunction"));
}

struct TwoFunctions {
    void* first = nullptr;
    void* second = nullptr;
};

TEST(LibraryTable, BindsAllOrNothingAndTriesAgainAfterAFailure) {
    static int binds = 0;
    static bool missing = true;
    LibraryTable<TwoFunctions> table(
        "libc.so.6", [](const LazyLibrary& lib) -> Result<TwoFunctions> {
            ++binds;
            TwoFunctions t;
            auto first = lib.symbol("getpid");
            auto second = lib.symbol(missing ? "no_such_function_here" : "getppid");
            if (!first || !second) {
                return std::unexpected(!first ? first.error() : second.error());
            }
            t.first = *first;
            t.second = *second;
            return t;
        });
    auto failed = table.get();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), HasSubstr("has no no_such_function_here"));
    EXPECT_EQ(table.ifBound(), nullptr);

    missing = false;
    auto bound = table.get();
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ((*bound)->first, ::dlsym(RTLD_DEFAULT, "getpid"));
    EXPECT_EQ(table.ifBound(), *bound);
    // Bound once: later calls take the same table.
    EXPECT_EQ(*table.get(), *bound);
    EXPECT_EQ(binds, 2);
}

TEST(MemoryBudget, TheSettingIsAWholeNumberOfMiB) {
    constexpr size_t kMiB = 1u << 20;
    struct Case {
        const char* text;
        size_t bytes;
    } cases[] = {
        {"", 256 * kMiB},    {"1", kMiB},
        {"300", 300 * kMiB}, {"0", 256 * kMiB},
        {"-5", 256 * kMiB},  {"12MB", 256 * kMiB},
        {" 12", 256 * kMiB}, {"1.5", 256 * kMiB},
        {"x", 256 * kMiB},   {"99999999999999999999", 256 * kMiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memoryBudgetFromSetting(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(MemoryBudget, LeasesTakeThreeTimesWhatTheyCoverAndGiveItBack) {
    MemoryBudget budget(150);
    auto a = budget.lease();
    EXPECT_TRUE(a.cover(30));
    EXPECT_EQ(budget.taken(), 90u);
    auto b = budget.lease();
    // 90 + 3 * 21 would pass 150: refused, and nothing changes.
    EXPECT_FALSE(b.cover(21));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_EQ(budget.taken(), 90u);
    EXPECT_TRUE(b.cover(20));
    EXPECT_EQ(budget.taken(), 150u);
    EXPECT_FALSE(b.cover(21));
    // Shrinking gives back the difference; growing again takes it.
    EXPECT_TRUE(a.cover(10));
    EXPECT_EQ(budget.taken(), 90u);
    EXPECT_TRUE(b.cover(40));
    EXPECT_EQ(budget.taken(), 150u);
    // A moved lease keeps its share; a reset or destroyed one gives it all back.
    auto c = std::move(b);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_EQ(c.bytes(), 40u);
    b.reset();
    EXPECT_EQ(budget.taken(), 150u);
    c.reset();
    EXPECT_EQ(budget.taken(), 30u);
    {
        auto d = budget.lease();
        EXPECT_TRUE(d.cover(40));
        EXPECT_EQ(budget.taken(), 150u);
    }
    EXPECT_EQ(budget.taken(), 30u);
    // A lease of no budget covers nothing.
    MemoryBudget::Lease none;
    EXPECT_FALSE(none.cover(1));
    EXPECT_TRUE(none.cover(0));
}

// A connection as the shedder sees it.
struct FakeConnection : net::Sheddable {
    std::chrono::milliseconds silent{0};
    bool waiting = true;
    bool closed = false;
    int cuts = 0;

    bool awaitingPeer() const override { return waiting; }
    std::optional<std::chrono::milliseconds> silentFor() const override {
        if (closed) {
            return std::nullopt;
        }
        return silent;
    }
    void cut() override { ++cuts; }
};

// Connections in groups, each registered as a listener's would be.
struct Listeners {
    net::Shedder shedder;
    std::map<std::string, std::shared_ptr<net::ShedGroup>> groups;
    std::vector<std::unique_ptr<FakeConnection>> connections;
    std::vector<std::unique_ptr<net::Shedder::Ticket>> tickets;

    explicit Listeners(size_t limit) { shedder.setLimitForTesting(limit); }

    net::ShedGroup& group(const std::string& name) {
        auto& g = groups[name];
        if (!g) {
            g = std::make_shared<net::ShedGroup>(name);
        }
        return *g;
    }
    FakeConnection& add(const std::string& name, std::chrono::milliseconds silent,
                        bool waiting = true) {
        group(name);
        connections.push_back(std::make_unique<FakeConnection>());
        FakeConnection& c = *connections.back();
        c.silent = silent;
        c.waiting = waiting;
        tickets.push_back(shedder.enrol(groups[name], &c));
        return c;
    }
    int cuts() const {
        int n = 0;
        for (const auto& c : connections) {
            n += c->cuts;
        }
        return n;
    }
};

TEST(Shedder, NothingIsShedWhileThereIsRoom) {
    // Limit 1024: 64 kept in reserve, a listener's share is 480.
    Listeners l(1024);
    for (int i = 0; i < 479; ++i) {
        l.add("a", std::chrono::minutes(10));
    }
    EXPECT_FALSE(l.shedder.admit(l.group("a"), 500));
    EXPECT_FALSE(l.shedder.admit(l.group("b"), 958));
    EXPECT_EQ(l.cuts(), 0);
    EXPECT_EQ(l.shedder.shedCount(), 0u);
}

TEST(Shedder, AListenerOverItsShareLosesItsLongestSilentConnection) {
    Listeners l(1024);
    FakeConnection* longest = nullptr;
    for (int i = 0; i < 480; ++i) {
        FakeConnection& c = l.add("a", std::chrono::seconds(i));
        if (i == 300) {
            c.silent = std::chrono::hours(1);
            longest = &c;
        }
    }
    // Silent longer still, but busy with a request of its own side.
    FakeConnection& busy = l.add("b", std::chrono::hours(2), false);
    (void)busy;
    FakeConnection& other = l.add("b", std::chrono::hours(3));
    EXPECT_TRUE(l.shedder.admit(l.group("a"), 520));
    EXPECT_EQ(longest->cuts, 1);
    EXPECT_EQ(other.cuts, 0) << "another listener under its share keeps its connections";
    EXPECT_EQ(l.cuts(), 1);
    // The one cut is not cut again; the next longest goes next.
    EXPECT_TRUE(l.shedder.admit(l.group("a"), 521));
    EXPECT_EQ(longest->cuts, 1);
    EXPECT_EQ(l.connections[479]->cuts, 1);
    EXPECT_EQ(l.shedder.shedCount(), 2u);
}

TEST(Shedder, NearTheLimitTheLargestListenerGivesWayAndBusyConnectionsNever) {
    Listeners l(1024);
    // Descriptor 959 and up: the 960th descriptor reaches the reserve of 64.
    std::vector<FakeConnection*> small, large;
    for (int i = 0; i < 5; ++i) {
        small.push_back(&l.add("small", std::chrono::hours(5)));
    }
    for (int i = 0; i < 10; ++i) {
        large.push_back(&l.add("large", std::chrono::seconds(10 + i), i != 9));
    }
    EXPECT_FALSE(l.shedder.admit(l.group("small"), 958));
    EXPECT_TRUE(l.shedder.admit(l.group("small"), 959));
    // The busy one (silent 19 s) stays; the longest silent of the rest goes.
    EXPECT_EQ(large[9]->cuts, 0);
    EXPECT_EQ(large[8]->cuts, 1);
    for (auto* c : small) {
        EXPECT_EQ(c->cuts, 0);
    }
    // When the largest has nobody to shed, the next largest gives way.
    for (auto* c : large) {
        c->waiting = false;
    }
    EXPECT_TRUE(l.shedder.admit(l.group("large"), 990));
    EXPECT_EQ(small[0]->cuts + small[1]->cuts + small[2]->cuts + small[3]->cuts + small[4]->cuts,
              1);
    // A connection that closed meanwhile cannot be measured and is left alone.
    for (auto* c : small) {
        c->closed = true;
    }
    EXPECT_FALSE(l.shedder.admit(l.group("large"), 995));
}

TEST(Shedder, OutOfDescriptorsOneIsShedAtATime) {
    Listeners l(1024);
    FakeConnection& old = l.add("a", std::chrono::minutes(3));
    FakeConnection& young = l.add("a", std::chrono::seconds(3));
    EXPECT_TRUE(l.shedder.relieve());
    EXPECT_EQ(old.cuts, 1);
    // Until the one cut has closed (left the shedder), no other goes.
    EXPECT_FALSE(l.shedder.relieve());
    EXPECT_EQ(young.cuts, 0);
    l.tickets[0]->leave();
    l.tickets[0]->leave();  // idempotent
    EXPECT_TRUE(l.shedder.relieve());
    EXPECT_EQ(young.cuts, 1);
}

}  // namespace
}  // namespace quilla
