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

}  // namespace
}  // namespace zd::http
