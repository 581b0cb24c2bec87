// The server-wide budget of request body bytes.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/body_budget.hpp"
#include "http/rate_floor.hpp"

namespace zd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Loop {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread t{[this] { ioc.run(); }};
    ~Loop() {
        work.reset();
        ioc.stop();
        t.join();
    }
    template <class A>
    auto spawn(A a) {
        return asio::co_spawn(ioc, std::move(a), asio::use_future);
    }
};

template <class P>
bool eventually(P p) {
    for (int i = 0; i < 500; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return p();
}

TEST(BodyBudget, WaitersAreServedInOrderWhenBytesComeBack) {
    Loop loop;
    BodyBudget budget(100, 10);
    EXPECT_TRUE(budget.exempt(9));
    EXPECT_FALSE(budget.exempt(10));

    auto hold = [&](std::uint64_t n) { return budget.acquire(n); };
    auto a = loop.spawn(hold(60)).get();
    EXPECT_EQ(a.bytes(), 60u);
    EXPECT_EQ(budget.available(), 40u);
    // 50 does not fit: it waits, and 30 behind it waits too although it would fit.
    auto b = loop.spawn(hold(50));
    ASSERT_TRUE(eventually([&] { return b.wait_for(0s) == std::future_status::timeout; }));
    auto c = loop.spawn(hold(30));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(b.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "first come, first served";

    a = BodyLease{};  // 60 back: 50 and then 30 fit
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto lb = b.get();
    auto lc = c.get();
    EXPECT_EQ(budget.available(), 20u);

    // More than the whole budget takes all of it.
    lb = BodyLease{};
    lc = BodyLease{};
    auto big = loop.spawn(hold(1000)).get();
    EXPECT_EQ(big.bytes(), 100u);
    EXPECT_EQ(budget.available(), 0u);
    const auto trims_before = budget.trims();
    big = BodyLease{};
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_TRUE(eventually([&] { return budget.trims() > trims_before; })) << "memory is trimmed once idle";
}

TEST(BodyBudget, MemoryIsTrimmedOnlyOnceNoLeaseIsOut) {
    Loop loop;
    BodyBudget budget(100, 1);
    auto held = loop.spawn(budget.acquire(40)).get();
    const auto trims_before = budget.trims();
    // Leases come and go while another is out: the budget never goes idle, so nothing is trimmed.
    for (int i = 0; i < 20; ++i) {
        auto lease = loop.spawn(budget.acquire(30)).get();
        EXPECT_EQ(lease.bytes(), 30u);
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(budget.trims(), trims_before) << "no trim while a lease is held";
    held = BodyLease{};
    EXPECT_TRUE(eventually([&] { return budget.trims() == trims_before + 1; })) << "one trim once idle";
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(budget.trims(), trims_before + 1) << "nothing handed back since, nothing more to trim";
}

TEST(BodyBudget, ACancelledWaitLeavesTheQueueAndUnblocksThoseBehind) {
    Loop loop;
    BodyBudget budget(100, 1);
    auto first = loop.spawn(budget.acquire(70)).get();
    // Waits for 60 but gives up after 30 ms.
    auto give_up = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (budget.acquire(60) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    };
    auto gave_up = loop.spawn(give_up());
    auto behind = loop.spawn(budget.acquire(20));
    ASSERT_EQ(gave_up.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(gave_up.get());
    ASSERT_EQ(behind.wait_for(5s), std::future_status::ready) << "the waiter behind the one that left is served";
    auto l = behind.get();
    EXPECT_EQ(budget.available(), 10u);
    first = BodyLease{};
    l = BodyLease{};
    EXPECT_EQ(budget.available(), 100u) << "nothing was lost by the cancelled wait";
}


// Gives up waiting after `patience`; true when granted before.
template <class A>
asio::awaitable<bool> within(A wait, std::chrono::milliseconds patience) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    auto r = co_await (std::move(wait) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST(BodyBudget, AClientOverItsShareWaitsForItsOwnLeasesAndNobodyElses) {
    Loop loop;
    BodyBudget budget(BudgetOptions{.total = 100, .floor = 1});  // a client's share: 50
    // One lease alone may take the whole budget (one large push)...
    auto whole = loop.spawn(budget.acquire(100, "u:a")).get();
    EXPECT_EQ(whole.bytes(), 100u);
    whole = BodyLease{};
    // ...but a client with more than one keeps to its share.
    auto a1 = loop.spawn(budget.acquire(40, "u:a")).get();
    auto a2 = loop.spawn(budget.acquire(30, "u:a"));
    ASSERT_TRUE(eventually([&] { return a2.wait_for(0s) == std::future_status::timeout; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a2.wait_for(0s), std::future_status::timeout) << "40 + 30 is over a's share";
    // Another client is not queued behind a's waiter.
    auto b = loop.spawn(budget.acquire(50, "u:b"));
    ASSERT_EQ(b.wait_for(2s), std::future_status::ready) << "b waited behind a's own backlog";
    auto lb = b.get();
    EXPECT_EQ(budget.client_bytes("u:a"), 40u);
    EXPECT_EQ(budget.client_bytes("u:b"), 50u);
    // a's own lease coming back lets its waiter in.
    a1 = BodyLease{};
    ASSERT_EQ(a2.wait_for(2s), std::future_status::ready);
    auto la2 = a2.get();
    EXPECT_EQ(budget.available(), 20u);
}

TEST(BodyBudget, BodiesGrowingAsTheyArriveNeverDeadlockEachOther) {
    Loop loop;
    BodyBudget budget(BudgetOptions{.total = 100, .floor = 1});
    BodyLease a, b;
    // Two bodies that may each come to need the whole budget: had both been let in, each would
    // wait half way for the other for ever. The second waits before it holds anything.
    loop.spawn(budget.grow(a, 10, 100, "u:a")).get();
    EXPECT_EQ(a.bytes(), 10u);
    auto second = loop.spawn(budget.grow(b, 10, 100, "u:b"));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    // A request that needs no more than it asks fits beside them.
    auto answer = loop.spawn(budget.acquire(30, "u:c")).get();
    EXPECT_EQ(answer.bytes(), 30u);
    answer = BodyLease{};
    // The first grows to its whole need (its decoding charge), then finishes.
    loop.spawn(budget.grow(a, 60, 100, "u:a")).get();
    loop.spawn(budget.grow(a, 500, 100, "u:a")).get();
    EXPECT_EQ(a.bytes(), 100u) << "capped at what it declared";
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    a = BodyLease{};
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    second.get();
    EXPECT_EQ(b.bytes(), 10u);
    b = BodyLease{};
    EXPECT_EQ(budget.available(), 100u);
}

TEST(BodyBudget, BodiesOfOneClientNeverDeadlockOnItsShare) {
    Loop loop;
    // Three bodies of one client, each to come to 20, growing 5 at a time side by side. Let in
    // freely, each would stop at 10 with the client's 30 spent and wait for the others for ever.
    BodyBudget budget(BudgetOptions{.total = 100, .floor = 1, .client_share = 30});
    auto body = [&]() -> asio::awaitable<std::uint64_t> {
        BodyLease lease;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::uint64_t to = 5; to <= 20; to += 5) {
            co_await budget.grow(lease, to, 20, "u:a");
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return lease.bytes();
    };
    std::vector<std::future<std::uint64_t>> bodies;
    for (int i = 0; i < 3; ++i) bodies.push_back(loop.spawn(body()));
    for (auto& b : bodies) {
        ASSERT_EQ(b.wait_for(3s), std::future_status::ready) << "bodies of one client wait for each other for ever";
        EXPECT_EQ(b.get(), 20u);
    }
    EXPECT_EQ(budget.available(), 100u);
}

TEST(BodyBudget, ASharedTextIsChargedOnceForAllTheAnswersWritingIt) {
    Loop loop;
    BodyBudget budget(BudgetOptions{.total = 100, .floor = 10});
    const int text = 0;
    const std::vector<SharedText> shared{{&text, 40}};
    BodyLease r1, r2, none;
    loop.spawn(budget.settle(r1, none, 5, shared, "u:a")).get();
    EXPECT_EQ(budget.available(), 55u);
    loop.spawn(budget.settle(r2, none, 5, shared, "u:b")).get();
    EXPECT_EQ(budget.available(), 50u) << "the text once, each answer's own bytes";
    EXPECT_EQ(r2.bytes(), 45u);
    EXPECT_EQ(r2.shared_bytes(), 40u);
    EXPECT_EQ(budget.client_bytes("u:b"), 45u) << "each client's share counts the texts it writes";
    r1 = BodyLease{};
    EXPECT_EQ(budget.available(), 55u) << "still written by the other answer";
    r2 = BodyLease{};
    EXPECT_EQ(budget.available(), 100u);

    // An answer under the floor takes nothing, and gives back what was held to build it.
    BodyLease building = loop.spawn(budget.acquire(30, "u:a")).get();
    loop.spawn(budget.settle(building, none, 3, {}, "u:a")).get();
    EXPECT_EQ(building.bytes(), 0u);
    EXPECT_EQ(budget.available(), 100u);

    // A body's share becomes its answer's without waiting, even with the budget spent.
    BodyLease body = loop.spawn(budget.acquire(100, "u:a")).get();
    BodyLease answer;
    auto settled = loop.spawn(budget.settle(answer, body, 30, {}, "u:a"));
    ASSERT_EQ(settled.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(answer.bytes(), 30u);
    EXPECT_EQ(body.bytes(), 0u);
    EXPECT_EQ(budget.available(), 70u);
}

TEST(BodyBudget, AStalledTransferIsEndedWhenAnotherClientWaitsForIt) {
    Loop loop;
    BodyBudget budget(BudgetOptions{.total = 100, .floor = 1, .preempt_after = 40ms, .stalled_after = 150ms});
    std::atomic<int> stalled_ended{0}, moving_ended{0};
    auto stalled = loop.spawn(budget.acquire(60, "u:slow")).get();
    stalled.transfer_open([&] { ++stalled_ended; });
    auto moving = loop.spawn(budget.acquire(30, "u:steady")).get();
    moving.transfer_open([&] { ++moving_ended; });
    std::atomic<bool> stop{false};
    std::thread progress([&] {
        while (!stop) {
            moving.transfer_progress();
            std::this_thread::sleep_for(10ms);
        }
    });
    // The stalled client's own waiter never ends its transfer: it waits for its own lease.
    EXPECT_FALSE(loop.spawn(within(budget.acquire(50, "u:slow"), 400ms)).get());
    EXPECT_EQ(stalled_ended.load(), 0);
    // Another client's does, once the transfer has stalled long enough; the moving one stays.
    auto other = loop.spawn(budget.acquire(50, "u:other"));
    ASSERT_TRUE(eventually([&] { return stalled_ended.load() == 1; }));
    EXPECT_TRUE(stalled.preempted());
    EXPECT_EQ(budget.preemptions(), 1u);
    stalled = BodyLease{};  // what the connection does once its transfer is ended
    ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
    auto lo = other.get();
    EXPECT_EQ(lo.bytes(), 50u);
    stop = true;
    progress.join();
    EXPECT_EQ(moving_ended.load(), 0);
    EXPECT_FALSE(moving.preempted());
}

TEST(RateFloor, HowLongATransferMayGoOnWithoutAByte) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::uint64_t rate;
        milliseconds window;
        std::vector<std::pair<milliseconds, std::uint64_t>> samples;  // (active time, bytes so far)
        milliseconds now;
        std::optional<milliseconds> allowance;
    };
    const Case cases[] = {
        {"off", 0, seconds(20), {}, seconds(100), std::nullopt},
        {"nothing sent: one whole window of grace", 8192, seconds(20), {}, seconds(5), seconds(15)},
        {"nothing sent, window over", 8192, seconds(20), {}, seconds(25), milliseconds(0)},
        {"a byte every 5 s never reaches the floor", 8192, seconds(20),
         {{seconds(5), 1}, {seconds(10), 2}, {seconds(15), 3}}, seconds(15), seconds(5)},
        {"a burst then nothing: until the burst leaves the window", 8192, seconds(20),
         {{seconds(1), 16'000'000}}, seconds(10), seconds(11)},
        {"steady above the floor", 1000, seconds(10),
         {{seconds(10), 20000}, {seconds(20), 40000}, {seconds(26), 52000}, {seconds(30), 60000}}, seconds(30), seconds(6)},
        {"64 KiB/s against an 8 KiB/s floor", 8192, seconds(20),
         {{seconds(19), 19 * 65536}, {seconds(20), 20 * 65536}}, seconds(20), seconds(19)},
    };
    for (const auto& c : cases) {
        RateFloor floor(c.rate, c.window);
        for (const auto& [at, bytes] : c.samples) floor.record(at, bytes);
        const auto got = floor.allowance(c.now);
        ASSERT_EQ(got.has_value(), c.allowance.has_value()) << c.name;
        if (got) EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*got).count(), c.allowance->count()) << c.name;
    }
}

}  // namespace
}  // namespace zd::http
