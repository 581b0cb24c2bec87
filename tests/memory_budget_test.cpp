// The budget of working memory, what a JSON text costs once read, and the rate floor.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dispose.hpp"
#include "http/rate_floor.hpp"
#include "json_cost.hpp"
#include "jsonutil.hpp"
#include "memory_budget.hpp"

namespace zd {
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

template <class F>
bool waiting(F& f) {
    return f.wait_for(0s) == std::future_status::timeout;
}

TEST(MemoryBudget, ChargesAreTakenWholeAndGivenBack) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 10});
    // Under the floor: nothing taken, never a wait.
    auto tiny = loop.spawn(budget.acquire(9)).get();
    EXPECT_FALSE(tiny.held());
    EXPECT_EQ(tiny.bytes(), 9u);
    EXPECT_EQ(budget.available(), 100u);

    auto a = loop.spawn(budget.acquire(60)).get();
    EXPECT_TRUE(a.held());
    EXPECT_EQ(budget.available(), 40u);
    // 50 does not fit: it waits, and 30 behind it (same client) waits too although it would fit.
    auto b = loop.spawn(budget.acquire(50, "x"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto c = loop.spawn(budget.acquire(30, "x"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(b));
    EXPECT_TRUE(waiting(c)) << "first come, first served within a client";
    a.release();
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto lb = b.get();
    auto lc = c.get();
    EXPECT_EQ(budget.available(), 20u);
    lb.release();
    lc = Charge{};
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, ClientsTakeTurnsSoThatOneClientsManyRequestsQueueBehindEachOther) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 1});
    auto hold = loop.spawn(budget.acquire(100, "a")).get();
    // Client a queues five charges of 60; b then asks for one. Each grant of 60 leaves room for
    // nobody else, so the order is visible: b goes second, not sixth.
    std::vector<std::future<Charge>> mine;
    for (int i = 0; i < 5; ++i) {
        mine.push_back(loop.spawn(budget.acquire(60, "a")));
        ASSERT_TRUE(eventually([&] { return budget.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    auto theirs = loop.spawn(budget.acquire(60, "b"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 6; }));
    hold.release();
    ASSERT_EQ(mine[0].wait_for(5s), std::future_status::ready);
    auto first = mine[0].get();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(theirs));
    first.release();
    ASSERT_EQ(theirs.wait_for(5s), std::future_status::ready) << "b's turn comes before a's second";
    EXPECT_TRUE(waiting(mine[1]));
    auto second = theirs.get();
    second.release();
    for (std::size_t i = 1; i < mine.size(); ++i) {
        ASSERT_EQ(mine[i].wait_for(5s), std::future_status::ready);
        mine[i].get().release();
    }
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, AChargeLargerThanTheBudgetRunsAloneAndIsNeverStarved) {
    Loop loop;
    // No slice: every charge waits its turn of the budget.
    MemoryBudget budget({.total = 100, .floor = 1, .slice = 0, .small = 0});
    auto small = loop.spawn(budget.acquire(10, "s")).get();
    auto big = loop.spawn(budget.acquire(1000, "b"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    // Small charges that would fit wait behind it: otherwise a stream of them could keep it out
    // for ever.
    auto later = loop.spawn(budget.acquire(10, "s2"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(big));
    EXPECT_TRUE(waiting(later));
    small.release();
    ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
    auto alone = big.get();
    EXPECT_EQ(alone.bytes(), 1000u);
    EXPECT_EQ(budget.available(), 0u) << "all of it, alone";
    EXPECT_EQ(budget.largest(), 1000u);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(later));
    alone.release();
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    later.get().release();
    EXPECT_EQ(budget.available(), 100u);
}

TEST(MemoryBudget, WorkLargerThanTheBudgetHasTheCachesMakeRoomForItsExcess) {
    Loop loop;
    std::vector<std::uint64_t> asked;
    std::mutex mu;
    MemoryBudget budget({.total = 100, .floor = 1, .make_room = [&](std::uint64_t n, std::string_view) {
                             std::lock_guard lock(mu);
                             asked.push_back(n);
                         }});
    auto fits = loop.spawn(budget.acquire(100)).get();
    fits.release();
    auto alone = loop.spawn(budget.acquire(250)).get();
    alone.release();
    // Waiting first, then granted.
    auto held = loop.spawn(budget.acquire(10)).get();
    auto waited = loop.spawn(budget.acquire(130));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    held.release();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    waited.get().release();
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{150, 30})) << "only what is beyond the whole budget";
}

TEST(MemoryBudget, ACancelledWaitLeavesTheQueueAndUnblocksThoseBehind) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 1});
    auto first = loop.spawn(budget.acquire(70)).get();
    // Waits for 60 but gives up after 30 ms.
    auto give_up = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (budget.acquire(60, "a") || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    };
    auto gave_up = loop.spawn(give_up());
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto behind = loop.spawn(budget.acquire(20, "b"));
    ASSERT_EQ(gave_up.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(gave_up.get());
    ASSERT_EQ(behind.wait_for(5s), std::future_status::ready) << "the waiter behind the one that left is served";
    auto l = behind.get();
    EXPECT_EQ(budget.available(), 10u);
    first.release();
    l.release();
    EXPECT_EQ(budget.available(), 100u) << "nothing was lost by the cancelled wait";
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, WaitsEndedAtShutdownFailAndGiveNothingAway) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 1});
    auto held = loop.spawn(budget.acquire(100)).get();
    auto w1 = loop.spawn(budget.acquire(50, "a"));
    auto w2 = loop.spawn(budget.acquire(500, "b"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(budget.cancel_waiting(), 2u);
    ASSERT_EQ(w1.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(w2.wait_for(5s), std::future_status::ready);
    // Told apart from any other cancelled wait, so that the server takes them for the stop's.
    EXPECT_THROW(w1.get(), WaitEndedByStop);
    EXPECT_THROW(w2.get(), WaitEndedByStop);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.cancel_waiting(), 0u);
    held.release();
    EXPECT_EQ(budget.available(), 100u);
}

// A wait its own caller cancels fails as a cancelled operation, not as one the stop ended.
TEST(MemoryBudget, AWaitCancelledByItsCallerIsNotTheStops) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 1});
    auto held = loop.spawn(budget.acquire(100)).get();
    asio::cancellation_signal cancel;
    auto w = asio::co_spawn(loop.ioc, budget.acquire(50, "a"),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    asio::post(loop.ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    try {
        w.get();
        ADD_FAILURE() << "granted";
    } catch (const WaitEndedByStop&) {
        ADD_FAILURE() << "taken for the stop's";
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(budget.waiting(), 0u);
    held.release();
    EXPECT_EQ(budget.available(), 100u);
}

// The slice: 20 bytes beside a budget of 100 for charges up to 10.
MemoryBudgetOptions sliced() { return {.total = 100, .floor = 1, .slice = 20, .small = 10}; }

TEST(MemoryBudgetSlice, SmallChargesAreGrantedBesideWorkRunningAloneAndLargeOnesWaitForIt) {
    Loop loop;
    MemoryBudget budget(sliced());
    auto alone = loop.spawn(budget.acquire(1000, "heavy")).get();
    EXPECT_EQ(budget.available(), 0u);
    // Small charges of other clients, and of the same one, are granted at once from the slice.
    auto small = loop.spawn(budget.acquire(10, "bystander"));
    ASSERT_EQ(small.wait_for(5s), std::future_status::ready);
    auto own = loop.spawn(budget.acquire(6, "heavy"));
    ASSERT_EQ(own.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(budget.slice_available(), 4u);
    // A charge over the small size waits for the work running alone, however little it asks.
    auto larger = loop.spawn(budget.acquire(11, "other"));
    // The slice is full for this one: it waits for room in the slice, not for the work alone.
    auto later = loop.spawn(budget.acquire(5, "late"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(larger));
    EXPECT_TRUE(waiting(later));
    own.get().release();
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting(larger));
    alone.release();
    ASSERT_EQ(larger.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(budget.available(), 89u) << "taken from the budget, not the slice";
    larger.get().release();
    small.get().release();
    later.get().release();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_EQ(budget.slice_available(), 20u);
}

TEST(MemoryBudgetSlice, SmallChargesTakeTheBudgetInTurnAndNeverWhatALargerChargeWaitsFor) {
    Loop loop;
    MemoryBudget budget(sliced());
    // Nobody waits: a small charge is taken from the budget, and the slice stays whole.
    auto first = loop.spawn(budget.acquire(10, "a")).get();
    EXPECT_EQ(budget.available(), 90u);
    EXPECT_EQ(budget.slice_available(), 20u);
    // A charge larger than the budget waits for the first one to end. Small charges behind it
    // would fit the budget, but take the slice: a stream of them cannot keep it out.
    auto big = loop.spawn(budget.acquire(1000, "heavy"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::vector<Charge> passed;
    for (int i = 0; i < 4; ++i) {
        auto c = loop.spawn(budget.acquire(5, "s" + std::to_string(i)));
        ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
        passed.push_back(c.get());
    }
    EXPECT_EQ(budget.available(), 90u);
    EXPECT_EQ(budget.slice_available(), 0u);
    EXPECT_TRUE(waiting(big));
    first.release();
    ASSERT_EQ(big.wait_for(5s), std::future_status::ready) << "the small charges in the slice hold nothing it waits for";
    big.get().release();
    passed.clear();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_EQ(budget.slice_available(), 20u);
}

TEST(MemoryBudgetSlice, ClientsTakeTurnsInTheSliceAndNobodyPassesASmallChargeThatDoesNotFit) {
    Loop loop;
    MemoryBudget budget(sliced());
    auto alone = loop.spawn(budget.acquire(1000, "heavy")).get();
    // Client a fills the slice and queues three more; b then asks once.
    std::vector<std::future<Charge>> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(loop.spawn(budget.acquire(10, "a")));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
    auto theirs = loop.spawn(budget.acquire(10, "b"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 4; }));
    mine[0].get().release();
    ASSERT_EQ(mine[2].wait_for(5s), std::future_status::ready) << "a's third asked before b";
    mine[1].get().release();
    ASSERT_EQ(theirs.wait_for(5s), std::future_status::ready) << "b's turn comes before a's fourth";
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(mine[3]));
    theirs.get().release();
    ASSERT_EQ(mine[3].wait_for(5s), std::future_status::ready);
    mine[2].get().release();
    ASSERT_EQ(mine[4].wait_for(5s), std::future_status::ready);
    // 15 of the 20 held: c's 10 waits, and d's 1 behind it waits too although it would fit.
    mine[3].get().release();
    auto five = loop.spawn(budget.acquire(5, "e")).get();
    auto ten = loop.spawn(budget.acquire(10, "c"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto one = loop.spawn(budget.acquire(1, "d"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(ten));
    EXPECT_TRUE(waiting(one)) << "a stream of smaller charges would keep c out for ever";
    five.release();
    ASSERT_EQ(ten.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(budget.slice_available(), 0u);
    mine[4].get().release();
    ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
    alone.release();
    ten.get().release();
    one.get().release();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_EQ(budget.slice_available(), 20u);
}

TEST(MemoryBudgetSlice, NoMixOfChargesHoldsMoreThanTheBudgetAndItsSlice) {
    constexpr std::uint64_t kTotal = 1000, kSlice = 200, kSmall = 50;
    MemoryBudget budget({.total = kTotal, .floor = 5, .slice = kSlice, .small = kSmall});
    // What the charges granted hold, counted after each grant and before each release: never more
    // than they really hold at any moment.
    std::mutex mu;
    std::uint64_t small_held = 0, large_held = 0;
    int alone = 0;
    std::vector<std::string> broken;
    std::uint64_t small_beside_alone = 0;
    auto check_locked = [&] {
        if (large_held > kTotal) broken.push_back("larger charges over the budget: " + std::to_string(large_held));
        if (small_held + large_held > kTotal + kSlice) broken.push_back("over the budget and its slice");
        if (alone && large_held != kTotal) broken.push_back("other large work beside work running alone");
        if (alone && small_held > kSlice) broken.push_back("small work beside work running alone past the slice");
        if (alone) small_beside_alone = std::max(small_beside_alone, small_held);
    };
    // Sizes under the floor, small, larger, and larger than the whole budget; some waits given up.
    const std::uint64_t sizes[] = {3, 5, 20, 50, 51, 300, 700, 1000, 2500};
    std::atomic<int> cancelled{0};
    auto client = [&](int who, unsigned seed) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 150; ++i) {
            seed = seed * 1103515245 + 12345;
            const std::uint64_t bytes = sizes[(seed >> 16) % std::size(sizes)];
            const bool impatient = (seed >> 8) % 10 == 0;
            Charge c;
            if (impatient) {
                asio::steady_timer patience(ex, std::chrono::microseconds((seed >> 4) % 300));
                auto r = co_await (budget.acquire(bytes, "c" + std::to_string(who % 5)) ||
                                   patience.async_wait(asio::use_awaitable));
                if (r.index() == 1) {
                    ++cancelled;
                    continue;
                }
                c = std::move(std::get<0>(r));
            } else {
                c = co_await budget.acquire(bytes, "c" + std::to_string(who % 5));
            }
            const std::uint64_t counted = bytes < 5 ? 0 : std::min(bytes, kTotal);
            {
                std::lock_guard lock(mu);
                (bytes <= kSmall ? small_held : large_held) += counted;
                alone += bytes > kTotal;
                check_locked();
            }
            asio::steady_timer hold(ex, std::chrono::microseconds((seed >> 12) % 400));
            co_await hold.async_wait(asio::use_awaitable);
            {
                std::lock_guard lock(mu);
                (bytes <= kSmall ? small_held : large_held) -= counted;
                alone -= bytes > kTotal;
            }
            c.release();
        }
    };
    asio::io_context ioc;
    std::vector<std::future<void>> done;
    for (int who = 0; who < 12; ++who)
        done.push_back(asio::co_spawn(asio::make_strand(ioc), client(who, 7919u * (who + 1)), asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    for (auto& d : done) d.get();
    EXPECT_TRUE(broken.empty()) << broken.size() << " times, first: " << broken.front();
    EXPECT_GT(small_beside_alone, 0u) << "small work ran beside work running alone";
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_EQ(budget.available(), kTotal) << "every charge, cancelled or not, was handed back";
    EXPECT_EQ(budget.slice_available(), kSlice);
    EXPECT_EQ(budget.waiting(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The streams' share: 40 bytes beside a budget of 100 and its slice, for the pieces of answers
// read while they are sent.
MemoryBudgetOptions streaming() { return {.total = 100, .floor = 1, .slice = 20, .small = 10, .streams = 40}; }

TEST(MemoryBudgetStreams, PiecesComeOutOfAShareOfTheirOwnThatOtherWorkNeverWaitsFor) {
    Loop loop;
    MemoryBudget budget(streaming());
    auto a = loop.spawn(budget.piece(10, 30)).get();
    EXPECT_EQ(a.bytes(), 30u);
    // What is free, when that is at least the least asked for.
    auto b = loop.spawn(budget.piece(10, 30)).get();
    EXPECT_EQ(b.bytes(), 10u);
    EXPECT_EQ(budget.try_piece(1, 30).bytes(), 0u) << "nothing is free";
    auto c = loop.spawn(budget.piece(10, 30));
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 1; }));
    // Other work takes the whole budget and the slice meanwhile, at once.
    auto whole = loop.spawn(budget.acquire(100, "w")).get();
    auto small = loop.spawn(budget.acquire(10, "s")).get();
    EXPECT_EQ(budget.available(), 0u);
    EXPECT_EQ(budget.slice_available(), 10u);
    EXPECT_EQ(budget.waiting(), 0u);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(c)) << "pieces never take what other work holds";
    a.release();
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto lc = c.get();
    EXPECT_EQ(lc.bytes(), 30u);
    EXPECT_EQ(budget.streams_available(), 0u);
    EXPECT_EQ(budget.streams_peak(), 40u) << "never more than the share";
    EXPECT_EQ(budget.largest_piece(), 30u);
    // Giving pieces back changes nothing of the budget's own.
    b.release();
    lc.release();
    EXPECT_EQ(budget.streams_available(), 40u);
    EXPECT_EQ(budget.available(), 0u);
    whole.release();
    small.release();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_EQ(budget.slice_available(), 20u);
}

TEST(MemoryBudgetStreams, WaitersAreServedInTurnAndATryNeverPassesThem) {
    Loop loop;
    MemoryBudget budget(streaming());
    auto all = loop.spawn(budget.piece(40, 40)).get();
    auto first = loop.spawn(budget.piece(10, 40));
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 1; }));
    auto second = loop.spawn(budget.piece(5, 10));
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 2; }));
    all.lower(25);
    // 15 free: the first gets them; the second, which 5 would do, waits behind it.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto f = first.get();
    EXPECT_EQ(f.bytes(), 15u);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting(second));
    all.release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    auto s = second.get();
    EXPECT_EQ(s.bytes(), 10u);
    // A try while nobody waits takes what is free; while somebody waits, nothing.
    auto t = budget.try_piece(5, 100);
    EXPECT_EQ(t.bytes(), 15u);
    auto behind = loop.spawn(budget.piece(5, 5));
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 1; }));
    t.release();
    ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(budget.try_piece(1, 1).bytes(), 1u) << "nobody waits any more";
    // A least larger than the share waits for the whole share.
    f.release();
    s.release();
    behind.get().release();
    auto huge = loop.spawn(budget.piece(1000, 1000)).get();
    EXPECT_EQ(huge.bytes(), 40u);
    huge.release();
    EXPECT_EQ(budget.streams_available(), 40u);
}

TEST(MemoryBudgetStreams, AWaitForAPieceGivenUpOrEndedByTheStopGivesNothingAway) {
    Loop loop;
    MemoryBudget budget(streaming());
    auto held = loop.spawn(budget.piece(40, 40)).get();
    auto give_up = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (budget.piece(30, 30) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    };
    auto gave_up = loop.spawn(give_up());
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 1; }));
    auto behind = loop.spawn(budget.piece(10, 10));
    ASSERT_EQ(gave_up.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(gave_up.get());
    EXPECT_EQ(budget.streams_waiting(), 1u);
    held.lower(30);
    ASSERT_EQ(behind.wait_for(5s), std::future_status::ready) << "the one behind the one that left is served";
    auto b = behind.get();
    auto ended = loop.spawn(budget.piece(10, 10));
    ASSERT_TRUE(eventually([&] { return budget.streams_waiting() == 1; }));
    EXPECT_EQ(budget.cancel_waiting(), 1u);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(ended.get(), WaitEndedByStop);
    held.release();
    b.release();
    EXPECT_EQ(budget.streams_available(), 40u) << "nothing was lost by the waits that ended";
    EXPECT_EQ(budget.streams_waiting(), 0u);
}

TEST(MemoryBudget, ALoweredChargeHandsBackWhatItNoLongerNeedsAtOnce) {
    Loop loop;
    MemoryBudget budget({.total = 100, .floor = 10, .slice = 0, .small = 0});
    auto a = loop.spawn(budget.acquire(80, "a")).get();
    auto b = loop.spawn(budget.acquire(50, "b"));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    a.lower(90);
    EXPECT_EQ(a.bytes(), 80u) << "lowering never raises";
    a.lower(30);
    EXPECT_EQ(a.bytes(), 30u);
    EXPECT_TRUE(a.held());
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready) << "what was handed back served the waiter";
    auto lb = b.get();
    EXPECT_EQ(budget.available(), 20u);
    // Below the floor nothing stays held.
    a.lower(5);
    EXPECT_FALSE(a.held());
    EXPECT_EQ(a.bytes(), 5u);
    EXPECT_EQ(budget.available(), 50u);
    lb.release();
    // A charge larger than the budget keeps of it at most what it keeps in all.
    auto huge = loop.spawn(budget.acquire(250, "h")).get();
    EXPECT_EQ(budget.available(), 0u);
    huge.lower(60);
    EXPECT_EQ(budget.available(), 40u);
    huge.release();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, FreedMemoryGoesBackToTheSystem) {
    Loop loop;
    MemoryBudget budget({.total = 64 << 20, .floor = 1});
    const auto trims = memory_trims();
    auto large = loop.spawn(budget.acquire(8 << 20)).get();
    large.release();
    EXPECT_TRUE(eventually([&] { return memory_trims() > trims; }));
}

// A server that is never quiet: requests keep beginning and some work stays charged.
struct Busy {
    Loop loop;
    MemoryBudget budget{{.total = 64 << 20, .floor = 1}};
    Charge held = loop.spawn(budget.acquire(2 << 20)).get();
    std::atomic<bool> on{true};
    std::thread requests{[this] {
        while (on) {
            note_request();
            std::this_thread::sleep_for(5ms);
        }
    }};
    Busy() {
        // Whatever earlier tests asked for is served now, so that only this test's asks count.
        trim_memory_now();
        std::this_thread::sleep_for(50ms);
    }
    ~Busy() {
        on = false;
        requests.join();
    }
    void work(std::uint64_t bytes) { loop.spawn(budget.acquire(bytes)).get().release(); }
};

template <class D>
bool trimmed_within(std::uint64_t before, D limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (memory_trims() > before) return true;
        std::this_thread::sleep_for(5ms);
    }
    return memory_trims() > before;
}

TEST(MemoryTrims, WorkOfHalfTheBudgetHandedBackTrimsAtOnceOnABusyServer) {
    Busy b;
    // Each arena keeps the high-water mark of what was built in it: large work goes back at once,
    // without waiting for a quiet moment that a busy server never has.
    auto before = memory_trims();
    b.work(40 << 20);
    EXPECT_TRUE(trimmed_within(before, 1500ms)) << "one piece of work over half the budget";
    // Smaller pieces count together since the last trim.
    std::this_thread::sleep_for(300ms);
    before = memory_trims();
    b.work(20 << 20);
    EXPECT_FALSE(trimmed_within(before, 400ms)) << "20 MiB of 64 MiB waits";
    b.work(20 << 20);
    EXPECT_TRUE(trimmed_within(before, 1500ms)) << "40 MiB of 64 MiB together";
    // Work larger than the whole budget too (it runs alone, once nothing else is held; requests
    // still keep beginning).
    b.held.release();
    std::this_thread::sleep_for(300ms);
    before = memory_trims();
    b.work(std::uint64_t{600} << 20);
    EXPECT_TRUE(trimmed_within(before, 1500ms));
}

TEST(MemoryTrims, WhatTheCachesLetGoForWorkLargerThanTheBudgetGoesBackBeforeItBuilds) {
    Busy b;
    std::uint64_t room = 0;
    MemoryBudget alone({.total = 64 << 20, .floor = 1, .make_room = [&](std::uint64_t bytes, std::string_view) { room = bytes; }});
    const auto before = memory_trims();
    auto work = b.loop.spawn(alone.acquire(200 << 20)).get();
    EXPECT_EQ(room, std::uint64_t{136} << 20);
    // Otherwise the work would build in another arena beside the entries the caches let go.
    EXPECT_TRUE(trimmed_within(before, 1500ms)) << "while the work is still held";
}

// A value handed over to be freed (a cache entry let go, a document whose last reader left), slow
// to free as a tree of millions of nodes is.
struct Slow {
    std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);
    Slow() = default;
    Slow(Slow&&) noexcept = default;
    ~Slow() {
        if (!freed) return;  // moved from
        std::this_thread::sleep_for(300ms);
        *freed = true;
    }
};

TEST(MemoryTrims, WorkLargerThanTheBudgetTrimsOnlyOnceFreesUnderWayAreDone) {
    // A value handed over to be freed just before the grant.
    Busy b;
    Slow value;
    const auto freed = value.freed;
    bool freed_before_room = false;
    std::uint64_t trims_at_room = 0;
    MemoryBudget alone({.total = 64 << 20, .floor = 1, .make_room = [&](std::uint64_t, std::string_view) {
                            freed_before_room = *freed;
                            trims_at_room = memory_trims();
                        }});
    const auto before = memory_trims();
    free_on_pool(std::move(value), 100 << 20);
    auto work = b.loop.spawn(alone.acquire(200 << 20)).get();
    EXPECT_TRUE(*freed) << "the work began while memory freed for it was still in use";
    EXPECT_TRUE(freed_before_room);
    // The trim that hands the memory back comes after the free, not during it.
    EXPECT_GT(memory_trims(), trims_at_room);
    EXPECT_GT(memory_trims(), before);
}

// A cache entry that work larger than the budget reuses is held by the cache and paid for by its
// charge: as much of the excess is room it has already. Within it, nothing is let go and nobody's
// frees are waited for; beyond it, the caches make the rest, keeping that entry.
TEST(MemoryTrims, WorkReusingACachedEntryTakesFromTheCachesOnlyWhatItNeedsBeyondIt) {
    struct Case {
        const char* name;
        std::uint64_t counted;  // of the entry, in the charge
        std::uint64_t cached;   // of the entry, in the cache when room is made (0: let go meanwhile)
        std::uint64_t room;     // asked of the caches (0: not asked)
    };
    constexpr std::uint64_t MiB = 1 << 20;
    for (const Case c : {Case{"within the entry", 150 * MiB, 160 * MiB, 0},
                         Case{"beyond the entry", 100 * MiB, 100 * MiB, 36 * MiB},
                         Case{"the entry grew in the cache", 100 * MiB, 200 * MiB, 36 * MiB},
                         Case{"the entry let go meanwhile", 150 * MiB, 0, 136 * MiB}}) {
        SCOPED_TRACE(c.name);
        Busy b;
        std::optional<std::uint64_t> asked;
        std::string kept_key;
        MemoryBudget alone({.total = 64 << 20,
                            .floor = 1,
                            .make_room =
                                [&](std::uint64_t bytes, std::string_view keep) {
                                    asked = bytes;
                                    kept_key = keep;
                                },
                            .kept_bytes = [&](std::string_view key) { return key == "p" ? c.cached : 0; }});
        Slow value;
        const auto freed = value.freed;
        const auto trims = memory_trims();
        free_on_pool(std::move(value), 100 << 20);
        auto work = b.loop.spawn(alone.acquire(200 << 20, {}, "p", c.counted)).get();
        if (c.room == 0) {
            EXPECT_FALSE(asked) << "the caches were asked for room";
            EXPECT_FALSE(*freed) << "the work waited for a free it takes no room from";
            EXPECT_EQ(memory_trims(), trims);
        } else {
            ASSERT_TRUE(asked);
            EXPECT_EQ(*asked, c.room);
            EXPECT_EQ(kept_key, "p");
            EXPECT_TRUE(*freed) << "room taken from the caches while memory they let go was still in use";
        }
        work.release();
        ASSERT_TRUE(eventually([&] { return frees_under_way() == 0; }));
    }
}

TEST(MemoryTrims, SmallFreesWaitForQuietButNotForeverOnABusyServer) {
    Busy b;
    const auto before = memory_trims();
    trim_memory_soon();
    b.work(4 << 20);
    EXPECT_FALSE(trimmed_within(before, 1500ms)) << "no quiet moment yet";
    EXPECT_TRUE(trimmed_within(before, 6s)) << "a few seconds after the first ask all the same";
    // Once the server is quiet, a small free goes back after a second of quiet.
    b.held.release();
    b.on = false;
    std::this_thread::sleep_for(300ms);
    const auto quiet = memory_trims();
    trim_memory_soon();
    EXPECT_FALSE(trimmed_within(quiet, 300ms));
    EXPECT_TRUE(trimmed_within(quiet, 2s));
}

TEST(MemoryTrims, ATrimIsCountedAndTimed) {
    const TrimStats before = memory_trim_stats();
    trim_memory_now();
    const TrimStats after = memory_trim_stats();
    EXPECT_EQ(after.count, before.count + 1);
    EXPECT_GE(after.total_ns, before.total_ns);
    EXPECT_GE(after.longest_ns, before.longest_ns);
}

TEST(Allowance, NeedsAddUpAndOnlyWhatIsNotHeldEndsTheWork) {
    Allowance within(100, 10);
    within.need(40);
    within.need(60);
    EXPECT_EQ(within.needed(), 100u);
    try {
        within.need(1);
        ADD_FAILURE() << "over what is held";
    } catch (const NeedMore& more) {
        EXPECT_EQ(more.bytes(), 101u) << "the whole need, to wait for at once";
    }
    Allowance nothing_held(0, 10);
    nothing_held.need(9);  // under the floor: free
    EXPECT_THROW(nothing_held.need(1), NeedMore);

    // Work that learns its needs as it builds says what may follow, so that one retry is enough;
    // while it fits, what may follow asks for nothing yet.
    Allowance growing(100, 10);
    growing.need(90, 1000);
    EXPECT_EQ(growing.needed(), 90u);
    try {
        growing.need(20, 300);
        ADD_FAILURE() << "over what is held";
    } catch (const NeedMore& more) {
        EXPECT_EQ(more.bytes(), 410u);
    }
    Allowance huge(100, 10);
    try {
        huge.need(200, ~std::uint64_t{0});
        ADD_FAILURE() << "over what is held";
    } catch (const NeedMore& more) {
        EXPECT_EQ(more.bytes(), ~std::uint64_t{0}) << "saturates rather than wrapping around";
    }
}

// ---------------------------------------------------------------------------------------------

std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::string repeated(std::string_view head, std::string_view element, std::string_view tail, int n) {
    std::string out(head);
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += element;
    }
    return out += tail;
}

TEST(TreeCost, BoundsWhatTheTreeReallyTakesWithinASmallFactor) {
    std::string keys = "{";
    for (int i = 0; i < 50000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    keys += "}";
    std::string nodes = "{";
    for (int i = 0; i < 5000; ++i)
        nodes += (i ? ",\"node-" : "\"node-") + std::to_string(100000 + i) +
                 R"(":{"id":"node-1","kind":"sprite","x":430.5,"y":-153.75,"w":64,"h":48,"name":"Sprite number 123","tags":["scene","layer-2"],"visible":true})";
    nodes += "}";
    struct Case {
        const char* name;
        std::string text;
        double most;  // the estimate is at most this many times the real cost
    };
    const Case cases[] = {
        {"empty objects: the costliest text there is", repeated("[", "{}", "]", 100000), 2},
        {"empty arrays", repeated("[", "[]", "]", 100000), 2},
        {"small numbers", repeated("[", "0", "]", 100000), 2},
        {"empty strings", repeated("[", "\"\"", "]", 100000), 2},
        {"strings on the heap", repeated("[", "\"abcdefghijklmnopq\"", "]", 100000), 2},
        {"members", keys, 2},
        {"a document of objects", nodes, 2},
        {"nesting", repeated("[", "[[[[1]]]]", "]", 20000), 2},
        // The reader holds a long string twice while it reads it.
        {"one long string", "[\"" + std::string(4 << 20, 'x') + "\"]", 2.1},
        {"escapes", "[\"" + repeated("", "\\u0041\\n", "", 50000) + "\"]", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t estimate = jsonutil::tree_cost(c.text);
        const std::size_t before = heap_in_use();
        auto tree = nlohmann::json::parse(c.text);
        const std::size_t real = heap_in_use() - before;
        EXPECT_GE(estimate, real);
        EXPECT_LE(static_cast<double>(estimate), c.most * static_cast<double>(real));
        // The same in any pieces, as a body arrives.
        jsonutil::TreeCost pieces;
        for (std::size_t at = 0; at < c.text.size(); at += 777) pieces.feed(std::string_view(c.text).substr(at, 777));
        EXPECT_EQ(pieces.bytes(), estimate);
    }
}

TEST(TreeCost, TextThatIsNotJsonIsCountedAsFarAsItGoes) {
    for (const std::string text : {"", "}}}]]", "[1,2", "\"unterminated", "{\"a\":", "\xff\xfe garbage {[\"", "[[[[[[[["}) {
        const std::uint64_t cost = jsonutil::tree_cost(text);
        EXPECT_GE(cost, 16u) << text;
        EXPECT_LE(cost, 16 + 200 * text.size()) << text;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(RateFloor, HowLongATransferMayGoOnWithoutAByte) {
    using http::RateFloor;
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
}  // namespace zd
