/*
 * Checks the broadcast bus and the limiter of typing notices. Published JSON is turned into text
 * once per event and read back by receivers through `try_recv` or the awaitable `recv`, which
 * yield an event, a lag notice or a closed notice; `describe` flattens these into strings that the
 * tests compare. A receiver has to subscribe before an event is published to see it, and reads at
 * its own pace from a bounded store. The limiter tests pass their own time points to `admit`, so
 * they neither sleep nor depend on the real clock.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

using namespace zd;

namespace {

// The double braces make an object with one key, so `numbered(3)` is published as `{"n":3}`, the
// form the expected strings use.
nlohmann::json numbered(int n) { return nlohmann::json{{"n", n}}; }

// The payload of an event result, or a marker text for the notices.
std::string describe(const std::optional<BusRecv>& r) {
    // An empty optional means that nothing is pending right now, which differs from the closed
    // notice, after which nothing more comes.
    if (!r) return "<empty>";
    if (auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&*r)) return (*ev)->payload;
    if (auto* lag = std::get_if<BusLagged>(&*r)) return "<lagged " + std::to_string(lag->missed) + ">";
    return "<closed>";
}

// The range is half open: `publish_n(bus, 3, 4)` publishes just n = 3, so successive calls can
// share a bound without repeating an event.
void publish_n(const Bus& bus, int from, int to) {
    for (int i = from; i < to; ++i) bus.publish(BusScope::team("t"), std::nullopt, std::nullopt, numbered(i));
}

}  // namespace

TEST(Bus, PublishWithoutReceiversLeavesNoTrace) {
    Bus bus;
    EXPECT_EQ(bus.receiver_count(), 0u);
    publish_n(bus, 0, 3);
    bus.membership_changed("u1");
    auto rx = bus.subscribe();
    EXPECT_EQ(describe(rx.try_recv()), "<empty>");
    publish_n(bus, 3, 4);
    EXPECT_EQ(describe(rx.try_recv()), R"({"n":3})");
    EXPECT_EQ(describe(rx.try_recv()), "<empty>");
}

TEST(Bus, ReceiversSeeOnlyLaterEventsInOneOrder) {
    Bus bus;
    auto a = bus.subscribe();
    publish_n(bus, 0, 2);
    auto b = bus.subscribe();
    publish_n(bus, 2, 5);
    std::vector<std::string> seen_a, seen_b;
    while (auto r = a.try_recv()) seen_a.push_back(describe(r));
    while (auto r = b.try_recv()) seen_b.push_back(describe(r));
    EXPECT_EQ(seen_a, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"}));
    EXPECT_EQ(seen_b, (std::vector<std::string>{R"({"n":2})", R"({"n":3})", R"({"n":4})"}));
    EXPECT_EQ(bus.receiver_count(), 2u);
}

TEST(Bus, CapacityAndLagCounting) {
    // `first` and `second` are the first two results read after `sent` events. A bus made without
    // a size holds 2048: after 3 * 2048 = 6144 events the oldest 4096 are gone, so the notice says
    // 4096 and the next event is n = 4096. The notice takes no event's place.
    struct Case {
        int sent;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {2048, R"({"n":0})", R"({"n":1})"},         // exactly full: nothing lost
        {2049, "<lagged 1>", R"({"n":1})"},         // the oldest was overwritten
        {2048 + 500, "<lagged 500>", R"({"n":500})"},
        {3 * 2048, "<lagged 4096>", R"({"n":4096})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Bus bus;
        auto rx = bus.subscribe();
        publish_n(bus, 0, c.sent);
        EXPECT_EQ(describe(rx.try_recv()), c.first);
        EXPECT_EQ(describe(rx.try_recv()), c.second);
        // Then it goes on normally up to the newest event.
        std::string last;
        int n = 0;
        while (auto r = rx.try_recv()) {
            last = describe(r);
            ++n;
        }
        EXPECT_EQ(last, R"({"n":)" + std::to_string(c.sent - 1) + "}");
        // Two results are read before the loop, so at most 2046 events remain when nothing was
        // lost, and 2047 after a lag notice.
        EXPECT_LE(n, 2048);
    }
}

TEST(Bus, OneLaggingReceiverDoesNotAffectAnother) {
    // With room for four, ten events leave n = 6 to 9 for the slow receiver, hence six missed. The
    // fast one reads after each publish and is never more than one event behind.
    Bus bus(4);
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    for (int i = 0; i < 10; ++i) {
        publish_n(bus, i, i + 1);
        EXPECT_EQ(describe(fast.try_recv()), "{\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(describe(slow.try_recv()), "<lagged 6>");
    EXPECT_EQ(describe(slow.try_recv()), R"({"n":6})");
}

TEST(Bus, PayloadIsCompactWithSortedKeys) {
    Bus bus;
    auto rx = bus.subscribe();
    nlohmann::json payload = nlohmann::json::object();
    // The keys go in out of order on purpose of the check: `nlohmann::json` keeps object keys
    // sorted, at the nested level too, so the text does not depend on insertion order.
    payload["zeta"] = 1;
    payload["type"] = "x";
    payload["alpha"] = nlohmann::json{{"z", nullptr}, {"b", "t e x t"}};
    bus.publish(BusScope::item("i1"), "p1", "u9", payload);
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    auto ev = std::get<std::shared_ptr<const BusEvent>>(*r);
    EXPECT_EQ(ev->payload, R"({"alpha":{"b":"t e x t","z":null},"type":"x","zeta":1})");
    EXPECT_EQ(ev->scope.kind, BusScopeKind::Item);
    EXPECT_EQ(ev->scope.id, "i1");
    EXPECT_EQ(ev->project, "p1");
    EXPECT_EQ(ev->exclude, "u9");
}

TEST(Bus, UnwritablePayloadIsDropped) {
    Bus bus;
    auto rx = bus.subscribe();
    // The two bytes are not valid UTF-8, and `dump` throws on such a string by default. `publish`
    // has to swallow that, since an exception leaving it would fail the test, and must queue
    // nothing.
    bus.publish(BusScope::user("u"), std::nullopt, std::nullopt, nlohmann::json{{"bad", "\xff\xfe"}});
    EXPECT_EQ(describe(rx.try_recv()), "<empty>");
}

TEST(Bus, MembershipChangedIsExactlyOneFixedEvent) {
    Bus bus;
    auto rx = bus.subscribe();
    bus.membership_changed("u42");
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    auto ev = std::get<std::shared_ptr<const BusEvent>>(*r);
    EXPECT_EQ(ev->payload, R"({"type":"membership"})");
    EXPECT_EQ(ev->payload.size(), 21u);
    EXPECT_EQ(ev->scope.kind, BusScopeKind::User);
    EXPECT_EQ(ev->scope.id, "u42");
    EXPECT_FALSE(ev->project);
    EXPECT_FALSE(ev->exclude);
    EXPECT_FALSE(rx.try_recv());
}

TEST(Bus, ReceiversCountDownWhenDropped) {
    Bus bus;
    {
        auto a = bus.subscribe();
        auto b = std::move(a);
        EXPECT_EQ(bus.receiver_count(), 1u);
        auto c = bus.subscribe();
        // Before this assignment two receivers count, `b` and `c`. Moving into `c` gives up its
        // own registration and takes over that of `b`, which leaves one. The emptied `a` and `b`
        // must not count down again when they are destroyed, or the final count would not be zero.
        c = std::move(b);
        EXPECT_EQ(bus.receiver_count(), 1u);
    }
    EXPECT_EQ(bus.receiver_count(), 0u);
}

// A waiting receiver wakes for events published from other threads, and sees the closed
// notice once the last handle of the bus is gone (after the events still held).
TEST(Bus, AwaitableReceiveAcrossThreads) {
    boost::asio::io_context io;
    // The optional lets the test destroy the only handle of the bus while `rx` lives on.
    std::optional<Bus> bus(std::in_place);
    auto rx = bus->subscribe();
    constexpr int kPublishers = 4;
    constexpr int kEach = 200;
    std::vector<std::string> got;
    // The coroutine uses `rx` and `got` by reference, so both have to outlive it. `got` needs no
    // lock: the runner thread alone writes it, and the test reads it after joining that thread.
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                BusRecv r = co_await rx.recv();
                if (std::holds_alternative<BusClosed>(r)) co_return;
                got.push_back(describe(std::optional<BusRecv>(std::move(r))));
            }
        },
        boost::asio::use_future);
    std::thread runner([&] { io.run(); });

    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the receiver start waiting
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // Publisher p sends the block from p * 200 to p * 200 + 199, so a number tells its
                // sender: 450 / 200 gives publisher 2.
                bus->publish(BusScope::user("u"), std::nullopt, std::nullopt, numbered(p * kEach + i));
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& t : publishers) t.join();
    bus.reset();  // last handle gone: the receiver drains what is held, then ends
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    fut.get();
    runner.join();

    // The 800 events fit into the default 2048, so even a receiver that fell far behind gets no
    // lag notice and the count is exact.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kPublishers * kEach));
    // Each publisher's events arrive in its own order.
    std::vector<int> last(kPublishers, -1);
    for (const auto& text : got) {
        const int n = nlohmann::json::parse(text).at("n").get<int>();
        // The comparison is strict, so a repeated event fails as well as one out of order. Numbers
        // of different publishers may interleave freely.
        EXPECT_GT(n, last[n / kEach]);
        last[n / kEach] = n;
    }
}

TEST(Bus, WaitingReceiverWakesOnPublish) {
    boost::asio::io_context io;
    Bus bus;
    auto rx = bus.subscribe();
    std::string got;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = describe(std::optional<BusRecv>(co_await rx.recv())); },
        boost::asio::detached);
    // The timer runs on the same `io_context` as the coroutine, so the publish comes from a
    // handler on the one thread, after the receiver has had time to start waiting.
    boost::asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](boost::system::error_code) { bus.membership_changed("u1"); });
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, R"({"type":"membership"})");
}

namespace {

using TypingClock = TypingRate::Clock;
// The second is converted to nanoseconds before the division; whole seconds divided by a rate
// above one would give zero.
constexpr auto kInterval = std::chrono::nanoseconds(std::chrono::seconds(1)) / TypingRate::kPerSecond;

// How many of `tries` notices of the account pass at `at`.
int passed(const TypingRate& rate, std::string_view user, TypingClock::time_point at, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += rate.admit(user, at) ? 1 : 0;
    return n;
}

}  // namespace

TEST(TypingRate, ABurstThenOneNoticePerInterval) {
    const TypingRate rate;
    const auto t0 = TypingClock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(passed(rate, "u", t0, 100), TypingRate::kBurst);
    // The next one is due exactly one interval later, not a nanosecond sooner.
    EXPECT_EQ(passed(rate, "u", t0 + kInterval - std::chrono::nanoseconds(1), 10), 0);
    EXPECT_EQ(passed(rate, "u", t0 + kInterval, 10), 1);
    // Notices refused meanwhile cost nothing: the pace stays one per interval.
    for (int k = 2; k <= 20; ++k) {
        // Half an interval before the k-th due time nothing passes, and these five refusals must
        // not push that due time back.
        EXPECT_EQ(passed(rate, "u", t0 + k * kInterval - kInterval / 2, 5), 0) << k;
        EXPECT_EQ(passed(rate, "u", t0 + k * kInterval, 5), 1) << k;
    }
}

TEST(TypingRate, AnIdleAccountGetsItsBurstBackAfterBurstIntervals) {
    // Refilling counts whole intervals: one nanosecond short of `kBurst` intervals still lacks the
    // last notice, and five hours give no more than one burst.
    struct Case {
        std::chrono::nanoseconds idle;
        int want;
    };
    const Case cases[] = {
        {kInterval * TypingRate::kBurst - std::chrono::nanoseconds(1), TypingRate::kBurst - 1},
        {kInterval * TypingRate::kBurst, TypingRate::kBurst},
        {std::chrono::hours(5), TypingRate::kBurst},
    };
    for (const auto& c : cases) {
        const TypingRate rate;
        const auto t0 = TypingClock::time_point{} + std::chrono::hours(1);
        ASSERT_EQ(passed(rate, "u", t0, 100), TypingRate::kBurst);
        EXPECT_EQ(passed(rate, "u", t0 + c.idle, 100), c.want) << c.idle.count() << " ns";
    }
}

TEST(TypingRate, AccountsAreCountedApartAndCopiesShareTheCount) {
    const TypingRate rate;
    // The copy is taken before any notice is counted, so its later refusal shows shared state and
    // not a copied count.
    const TypingRate copy = rate;
    const auto t0 = TypingClock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(passed(rate, "flood", t0, 50), TypingRate::kBurst);
    EXPECT_EQ(passed(copy, "flood", t0, 50), 0);
    EXPECT_EQ(passed(copy, "other", t0, 50), TypingRate::kBurst);
}

// Full buckets are swept out once the table has grown enough; an account still over its bound
// keeps its entry and stays refused.
TEST(TypingRate, SweepsOnlyFullBuckets) {
    const TypingRate rate;
    const auto t0 = TypingClock::time_point{} + std::chrono::hours(1);
    // The loop adds one account fewer than `kSweepFloor`, and "hot" brings the table exactly to
    // it. Each quiet account spends a single notice, so one interval fills its bucket again.
    for (std::size_t i = 0; i + 1 < TypingRate::kSweepFloor; ++i)
        ASSERT_TRUE(rate.admit("quiet-" + std::to_string(i), t0));
    ASSERT_EQ(passed(rate, "hot", t0, 100), TypingRate::kBurst);
    ASSERT_EQ(rate.accounts(), TypingRate::kSweepFloor);
    // One interval on, the quiet accounts' buckets are full again and the hot one's is not.
    const auto t1 = t0 + kInterval;
    EXPECT_TRUE(rate.admit("newcomer", t1));
    // Admitting the newcomer sets off the sweep, which leaves the newcomer and "hot".
    EXPECT_EQ(rate.accounts(), 2u);
    // One interval has earned "hot" a single notice. Had the sweep dropped its entry, a whole
    // burst would pass here.
    EXPECT_EQ(passed(rate, "hot", t1, 100), 1);
    EXPECT_EQ(passed(rate, "hot", t1, 100), 0);
    // Swept accounts start again with a whole burst.
    EXPECT_EQ(passed(rate, "quiet-0", t1, 100), TypingRate::kBurst);
}
