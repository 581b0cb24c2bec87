#include "broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string show(const std::optional<RingReceiver<int>::Recv>& r) {
    if (!r) return "-";
    if (auto* v = std::get_if<int>(&*r)) return std::to_string(*v);
    if (auto* l = std::get_if<RingLagged>(&*r)) return "lag" + std::to_string(l->missed);
    return "closed";
}

// Everything a receiver reads without waiting, after `sent` values into a ring of `capacity`.
std::string drain(std::size_t capacity, int sent, bool close) {
    Broadcast<int> ring(capacity);
    auto rx = ring.subscribe();
    for (int i = 0; i < sent; ++i) ring.send(i);
    if (close) ring.close();
    std::string out;
    for (;;) {
        auto r = rx.try_recv();
        out += show(r) + " ";
        if (!r || std::holds_alternative<RingClosed>(*r)) break;
    }
    return out;
}

TEST(Broadcast, LagTable) {
    struct Case {
        std::size_t capacity;
        int sent;
        bool close;
        std::string want;
    };
    const std::vector<Case> cases = {
        {4, 0, false, "- "},
        {4, 0, true, "closed "},
        {4, 3, false, "0 1 2 - "},
        {4, 4, true, "0 1 2 3 closed "},
        {4, 5, false, "lag1 1 2 3 4 - "},
        {4, 11, true, "lag7 7 8 9 10 closed "},
        {1, 3, false, "lag2 2 - "},
        {0, 2, false, "lag1 1 - "},  // a ring holds at least one value
    };
    for (const auto& c : cases) EXPECT_EQ(drain(c.capacity, c.sent, c.close), c.want) << c.capacity << "/" << c.sent;
}

TEST(Broadcast, ValuesWithoutReceiversAreDroppedAndCountsFollowReceivers) {
    Broadcast<int> ring(4);
    EXPECT_FALSE(ring.send(1));
    auto a = ring.subscribe();
    {
        auto b = ring.subscribe();
        EXPECT_EQ(ring.receiver_count(), 2u);
        auto moved = std::move(b);
        EXPECT_EQ(ring.receiver_count(), 2u);
    }
    EXPECT_EQ(ring.receiver_count(), 1u);
    EXPECT_TRUE(ring.send(2));
    EXPECT_EQ(show(a.try_recv()), "2");  // the value sent before subscribing is not seen
    // A late subscriber starts at the current end, whatever the ring still holds.
    auto late = ring.subscribe();
    EXPECT_EQ(show(late.try_recv()), "-");
}

// A wait that is cancelled (here by a timer winning a race) leaves the receiver usable, and a
// later value still wakes it.
TEST(Broadcast, CancelledWaitLeavesTheReceiverUsable) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Broadcast<int> ring(8);
    auto rx = ring.subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int round = 0; round < 3; ++round) {
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                auto won = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
                seen.push_back(won.index() == 0 ? show(std::get<0>(won)) : "timeout");
            }
            seen.push_back(show(co_await rx.recv()));
        },
        asio::detached);
    asio::steady_timer later(io, 60ms);
    later.async_wait([&](boost::system::error_code) { ring.send(7); });
    io.run_for(5s);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "timeout");
    EXPECT_EQ(seen.back(), "7");
}

// Senders on several threads, receivers parked on two other threads: no wake-up is lost, every
// receiver accounts for every value (received or reported lost), and each ends on the close.
TEST(Broadcast, NoLostWakeUpsAcrossThreads) {
    constexpr int kSenders = 3;
    constexpr int kEach = 20000;
    Broadcast<int> ring(16);
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::future<std::uint64_t>> totals;
    for (int r = 0; r < 2; ++r) {
        ios.push_back(std::make_unique<asio::io_context>());
        totals.push_back(asio::co_spawn(
            *ios.back(),
            [rx = ring.subscribe()]() mutable -> asio::awaitable<std::uint64_t> {
                std::uint64_t n = 0;
                for (;;) {
                    auto r = co_await rx.recv();
                    if (std::holds_alternative<RingClosed>(r)) co_return n;
                    n += std::holds_alternative<RingLagged>(r) ? std::get<RingLagged>(r).missed : 1;
                }
            },
            asio::use_future));
    }
    std::vector<std::thread> runners;
    for (auto& io : ios) runners.emplace_back([&io] { io->run(); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ring.send(i);
        });
    for (auto& t : senders) t.join();
    ring.close();
    for (auto& f : totals) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), static_cast<std::uint64_t>(kSenders * kEach));
    }
    for (auto& t : runners) t.join();
}

}  // namespace
}  // namespace zd
