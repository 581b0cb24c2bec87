/*
 * Checks the live state kept per project: a hub's revision watch and presence list, the registry
 * that hands out hubs, the pull wait that uses them, and the cache of head documents. Tests of
 * waiting spawn a coroutine on a pool of threads and keep a future for its result. Where the order
 * matters, they first poll until the hub counts the wait as parked, then act on the hub from the
 * test thread and read the future under a time limit. The end reason in the result tells a wake-up
 * from an expired deadline or a closed hub.
 */
#include "hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

using namespace zd;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A multi-threaded runtime like the server's: several threads run one io_context.
class Runtime {
public:
    // Without the guard, run() would return at once for lack of work, and the threads would be
    // gone before the first spawn.
    explicit Runtime(int threads = 4) : guard_(asio::make_work_guard(ioc_)) {
        // The threads start in the constructor's body, when all members exist. With several of
        // them, a coroutine may resume on another thread after each suspension, so the hub is used
        // from several threads at once.
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // stop() makes run() return even while coroutines are still parked, as after a failed
    // assertion. The joins must follow, because destroying a joinable std::thread ends the
    // program. Tests declare their Runtime first, so hubs and futures are destroyed before it,
    // while the threads still run.
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    // The task starts later on a pool thread, so a return from here does not mean that it has
    // subscribed or parked yet. An exception thrown in the task comes out of the future's get().
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(ioc_, std::move(task), asio::use_future);
    }

private:
    // Declared first and so destroyed last: the guard refers to its executor and the threads run
    // it.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Polls until the condition holds or the time is up; returns the condition's last value.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        // One last check, since the condition may have come true during the sleep that crossed the
        // limit.
        if (Clock::now() > end) return cond();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Only watches the future and takes it by reference, so the caller can still call get()
// afterwards, which works once per future.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

// Subscribes, waits for one change (or the deadline), then reads the value.
struct ChangeSeen {
    WatchWait how;
    // Read after every kind of end. After a timeout or a closed watch it is the last value the hub
    // held.
    HubRev value;
};
// The hub is passed by value so that the coroutine frame owns a share of it until the subscription
// is made. The body runs later on another thread, where a reference could already dangle.
asio::awaitable<ChangeSeen> wait_one_change(std::shared_ptr<Hub> hub, Clock::duration limit) {
    RevReceiver rx = hub->subscribe_rev();
    hub.reset();  // only the receiver remains: the test may free the hub meanwhile
    // The limit counts from here, after the spawn, so the time a test measures from before the
    // spawn cannot be shorter than the limit.
    const WatchWait how = co_await rx.changed_until(Clock::now() + limit);
    co_return ChangeSeen{how, rx.borrow_and_update()};
}

// There is no deadline here: only a signal or the end of the hub completes it. Signals sent before
// the subscription are not delivered, so a test must let this coroutine start before it sends one.
asio::awaitable<PresenceRecv> next_presence(std::shared_ptr<Hub> hub) {
    PresenceReceiver rx = hub->subscribe_presence();
    hub.reset();  // only the receiver remains: the test may free the hub meanwhile
    co_return co_await rx.recv();
}

// Derives the user fields from the session id: "s1" gives user id "u-s1" and username "users1".
// They read p.session_id, because the parameter has been moved from by then.
Peer peer(std::string session, std::string client = "c", std::optional<std::string> focus = std::nullopt) {
    Peer p;
    p.session_id = std::move(session);
    p.user_id = "u-" + p.session_id;
    p.username = "user" + p.session_id;
    p.display_name = "";
    p.client_id = std::move(client);
    p.color = "#A1b2C3";
    p.focus = std::move(focus);
    p.since = 1700000000123;
    return p;
}

// Project ids for the cache tests.
std::string project(int i) {
    // Distinct numbers give distinct ids: 7 becomes "7-project".
    std::string id = std::to_string(i);
    id += "-project";
    return id;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
std::vector<std::string> session_ids(const std::vector<Peer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.session_id);
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Revision watch

TEST(HubWatch, ParkedPullWakesRightAfterPublish) {
    Runtime rt;
    Hubs hubs;
    auto hub = hubs.get("p", 5);
    // Head and since are both 5, so there is nothing newer to answer with and the pull parks for
    // up to 20 s.
    auto fut = rt.spawn(pull_wait(hubs, "p", 5, 5, 20s));
    // A publication before the pull is parked would take the other path, where the newer revision
    // is found on lookup. Waiting for the count makes sure that a sleeping wait is woken.
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == 1; }));
    ASSERT_FALSE(ready_within(fut, 20ms)) << "nothing was published yet";

    const auto t0 = Clock::now();
    hub->publish_rev(6, "client-a");
    ASSERT_TRUE(ready_within(fut, 5000ms));
    const auto woke_after = Clock::now() - t0;
    const auto r = fut.get();
    EXPECT_EQ(r.end, PullWaitEnd::NewRevision);
    EXPECT_EQ(r.rev, 6);
    // Far below the 20 s of the wait, so only a wake-up by the publication can meet it.
    EXPECT_LT(woke_after, 2s);
    EXPECT_EQ(hub->rev_waiting(), 0u) << "the wait left its registration behind";
}

TEST(HubWatch, TimeoutEndsWithCurrentValueAndNotTooEarly) {
    Runtime rt;
    Hubs hubs;
    auto hub = hubs.get("p", 5);
    // The client is ahead of the head (since 7): revision 6 wakes the wait but does not end it.
    const auto t0 = Clock::now();
    // The wait ends early only for a revision above since. 5 and 6 are both below 7, so it runs to
    // its deadline and then reports the hub's value at that time, which is 6.
    auto fut = rt.spawn(pull_wait(hubs, "p", 5, 7, 300ms));
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == 1; }));
    hub->publish_rev(6, "c");
    ASSERT_TRUE(ready_within(fut, 10000ms));
    const auto r = fut.get();
    // The clock was read before the spawn, so the span covers the full 300 ms. The wake-up by
    // revision 6 must not shorten it.
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_EQ(r.end, PullWaitEnd::TimedOut);
    EXPECT_EQ(r.rev, 6);
}

TEST(HubWatch, ReceiverDeadlineWithoutPublication) {
    Runtime rt;
    auto hub = std::make_shared<Hub>(3);
    const auto t0 = Clock::now();
    auto fut = rt.spawn(wait_one_change(hub, 100ms));
    ASSERT_TRUE(ready_within(fut, 10000ms));
    const auto seen = fut.get();
    EXPECT_GE(Clock::now() - t0, 100ms);
    EXPECT_EQ(seen.how, WatchWait::TimedOut);
    // A hub that has seen no publication holds its starting revision with an empty client id. The
    // extra parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(seen.value, (HubRev{3, ""}));
}

TEST(HubWatch, PublishRuleNeverGoesBackwardsAndAlwaysWakes) {
    struct Case {
        const char* name;
        HubRev start;
        std::int64_t rev;
        const char* client;
        HubRev expect;
    };
    // A revision at least as high as the held one replaces the pair, so 12 from "b" takes over
    // from 12 of "a", while 11 leaves {12, "a"}. -1 marks the project as gone: it drops the client
    // id, beats any revision, and nothing replaces it afterwards.
    const Case cases[] = {
        {"higher", {12, "a"}, 13, "b", {13, "b"}},
        {"equal pair again", {12, "a"}, 12, "a", {12, "a"}},
        {"equal revision, other client", {12, "a"}, 12, "b", {12, "b"}},
        {"lower keeps higher", {12, "a"}, 11, "b", {12, "a"}},
        {"zero after higher", {12, "a"}, 0, "b", {12, "a"}},
        {"gone", {12, "a"}, -1, "x", {-1, ""}},
        {"gone stays gone", {-1, ""}, 20, "b", {-1, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub(0);
        // Brings the hub to the starting pair through the same rule. The receiver is made after
        // this, so the starting pair is not an unseen change for it.
        hub.publish_rev(c.start.rev, c.start.client_id);
        auto rx = hub.subscribe_rev();
        EXPECT_FALSE(rx.has_changed());
        hub.publish_rev(c.rev, c.client);
        // Holds also where the value stays the same. Waiters therefore have to compare the value
        // after a wake-up and cannot take the wake-up itself as a new revision.
        EXPECT_TRUE(rx.has_changed()) << "every publication is a change";
        EXPECT_EQ(rx.borrow_and_update(), c.expect);
        EXPECT_FALSE(rx.has_changed());
        EXPECT_EQ(hub.rev(), c.expect);
    }
}

// The steps build on each other in one hub, so their order matters. Revision 1 is announced three
// times and counts 1, 2, 3; the late 0 leaves the count at 3; revision 2 starts again at 1. Once
// the hub is gone, a further publication does not raise the count.
TEST(HubWatch, AnnouncementsOfTheCurrentRevisionAreCounted) {
    Hub hub(0);
    auto rx = hub.subscribe_rev();
    struct Step {
        std::int64_t rev;
        const char* client;
        HubRev value;
        std::uint64_t repeats;
    };
    const Step steps[] = {
        {1, "a", {1, "a"}, 1},  // a new revision
        {1, "a", {1, "a"}, 2},  // the same pair again
        {1, "b", {1, "b"}, 3},  // the same revision from another client
        {0, "c", {1, "b"}, 3},  // late and lower: not an announcement of the current revision
        {2, "c", {2, "c"}, 1},  // the next revision starts again at one
        {-1, "x", {-1, ""}, 1},
        {3, "d", {-1, ""}, 1},  // gone stays gone
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.rev);
        hub.publish_rev(st.rev, st.client);
        // Reads the value and its count together and marks them as seen, which the check of
        // has_changed below relies on.
        const HubRevSeen seen = rx.borrow_announced();
        EXPECT_EQ(seen.value, st.value);
        EXPECT_EQ(seen.repeats, st.repeats);
        EXPECT_FALSE(rx.has_changed()) << "the value is marked seen";
    }
}

TEST(HubWatch, LowerPublishWakesParkedWaiterButKeepsHigherValue) {
    Runtime rt;
    auto hub = std::make_shared<Hub>(0);
    hub->publish_rev(12, "a");
    auto fut = rt.spawn(wait_one_change(hub, 20s));
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == 1; }));
    // The waiter is told of a change, yet reads the 12 it could have read before: the wake-up
    // comes from the publication, not from a different value.
    hub->publish_rev(11, "b");  // a push that committed earlier publishes late
    ASSERT_TRUE(ready_within(fut, 5000ms));
    const auto seen = fut.get();
    EXPECT_EQ(seen.how, WatchWait::Changed);
    EXPECT_EQ(seen.value, (HubRev{12, "a"}));
}

// A new receiver counts the present value as seen. Code that subscribes must therefore read the
// value once before it waits, or a revision published just before would stay unnoticed until the
// next one.
TEST(HubWatch, ReceiverMadeAfterPublicationReadsButDoesNotSeeChange) {
    Hub hub(1);
    hub.publish_rev(4, "c");
    auto rx = hub.subscribe_rev();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.current(), (HubRev{4, "c"}));
    EXPECT_EQ(rx.borrow_and_update(), (HubRev{4, "c"}));
}

TEST(HubWatch, ChangeBeforeWaitReturnsAtOnce) {
    Runtime rt;
    auto hub = std::make_shared<Hub>(0);
    auto rx = std::make_shared<RevReceiver>(hub->subscribe_rev());
    // Published after the subscription and before the coroutine exists, so the receiver already
    // has an unseen change when it starts to wait.
    hub->publish_rev(1, "c");
    // A publication between subscribing and waiting is not lost.
    auto wait = [](std::shared_ptr<RevReceiver> r) -> asio::awaitable<WatchWait> {
        // The receiver is a parameter, so the coroutine frame holds its own share of it for as
        // long as it waits.
        co_return co_await r->changed_until(Clock::now() + 20s);
    };
    auto fut = rt.spawn(wait(rx));
    ASSERT_TRUE(ready_within(fut, 5000ms));
    EXPECT_EQ(fut.get(), WatchWait::Changed);
}

// A parked receiver does not keep its hub alive. The coroutine gave up its share before it parked,
// so the reset below drops the last one and the wait ends as closed, with the last value still
// readable.
TEST(HubWatch, WatchClosesWhenHubIsFreed) {
    Runtime rt;
    auto hub = std::make_shared<Hub>(2);
    auto fut = rt.spawn(wait_one_change(hub, 20s));
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == 1; }));
    hub.reset();  // the last holder lets go
    ASSERT_TRUE(ready_within(fut, 5000ms));
    const auto seen = fut.get();
    EXPECT_EQ(seen.how, WatchWait::Closed);
    EXPECT_EQ(seen.value, (HubRev{2, ""}));
}

namespace {

// A websocket loop waits on several sources at once and cancels the losers: here the watch
// loses to a timer, then is used again.
asio::awaitable<std::pair<std::size_t, WatchWait>> cancelled_then_reused(std::shared_ptr<Hub> hub) {
    using namespace asio::experimental::awaitable_operators;
    // The receiver outlives the cancelled wait on purpose, since the second wait must work on the
    // same subscription.
    RevReceiver rx = hub->subscribe_rev();
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The operator cancels the loser and resumes only after both sides have finished. Index 0 of
    // the result is the watch and index 1 the timer.
    auto either = rx.changed() || timer.async_wait(asio::use_awaitable);
    auto first = co_await std::move(either);
    EXPECT_EQ(first.index(), 1u) << "the timer should have won";
    // Read before the next wait parks again, so anything counted here could only be left over from
    // the cancelled one.
    const std::size_t parked_after_cancel = hub->rev_waiting();
    hub->publish_rev(1, "c");
    // Revision 1 was published after the cancellation and is unseen, so this returns Changed
    // without using its 5 s.
    const WatchWait again = co_await rx.changed_until(Clock::now() + 5s);
    co_return std::make_pair(parked_after_cancel, again);
}

}  // namespace

// One thread and no work guard are enough here: run() returns when the coroutine has finished, so
// the future is ready without a time limit.
TEST(HubWatch, CancelledWaitLeavesNothingBehind) {
    asio::io_context ioc;
    auto hub = std::make_shared<Hub>(0);
    auto fut = asio::co_spawn(ioc, cancelled_then_reused(hub), asio::use_future);
    ioc.run();
    const auto [parked, again] = fut.get();
    EXPECT_EQ(parked, 0u);
    EXPECT_EQ(again, WatchWait::Changed);
}

// ------------------------------------------------------------------------------------------
// Registry and closing

TEST(Hubs, GetCreatesOnceAndIgnoresLaterRevisions) {
    Hubs hubs;
    EXPECT_EQ(hubs.existing("p"), nullptr);
    std::vector<std::shared_ptr<Hub>> got(16);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the vector needs no lock. Each offers another
    // starting revision, and the one whose call creates the hub decides it.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = hubs.get("p", 100 + i); });
    for (auto& t : threads) t.join();
    for (const auto& h : got) EXPECT_EQ(h, got[0]) << "concurrent callers must share one hub";
    const auto first = got[0]->rev();
    // The winner is not known, only that its revision is one of 100 to 115.
    EXPECT_GE(first.rev, 100);
    EXPECT_LT(first.rev, 116);
    // The revision passed to get() matters only when a hub is created, so 999 changes nothing on
    // the existing one.
    EXPECT_EQ(hubs.get("p", 999)->rev(), first);
    EXPECT_EQ(hubs.existing("p"), got[0]);
    EXPECT_EQ(hubs.size(), 1u);

    Hubs copy = hubs;  // copies are handles to the same registry
    EXPECT_EQ(copy.existing("p"), got[0]);
    copy.remove("p");
    EXPECT_EQ(hubs.existing("p"), nullptr);
    EXPECT_EQ(got[0]->rev(), first) << "holders keep using a removed hub";
    copy.remove("p");  // nothing registered: no effect
    // got[0] is still held, so the new hub cannot have been given the same address and the
    // comparison means what it says. The 8 on the next line is again ignored in favour of the 7
    // that created the hub.
    EXPECT_NE(hubs.get("p", 7), got[0]) << "a plain remove lets a later get start afresh";
    EXPECT_EQ(hubs.get("p", 8)->rev().rev, 7);
}

// Unlike a plain remove, close() publishes the end: each of the 100 parked pulls reports Gone with
// revision -1 long before its 25 s are over.
TEST(Hubs, CloseWinsAndWakesEveryWaiterAtOnce) {
    Runtime rt(6);
    Hubs hubs;
    auto hub = hubs.get("p", 3);
    constexpr int kWaiters = 100;
    std::vector<std::future<PullWaitResult>> futs;
    for (int i = 0; i < kWaiters; ++i) futs.push_back(rt.spawn(pull_wait(hubs, "p", 3, 3, 25s)));
    // Closing before all waits are parked would let late ones find the project closed on lookup,
    // which is another path with a test of its own.
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == kWaiters; }));

    hubs.close("p");
    for (auto& f : futs) {
        ASSERT_TRUE(ready_within(f, 5000ms));
        const auto r = f.get();
        EXPECT_EQ(r.end, PullWaitEnd::Gone);
        EXPECT_EQ(r.rev, -1);
    }
    EXPECT_EQ(hubs.existing("p"), nullptr);
    EXPECT_EQ(hubs.size(), 0u);
    // A push that committed before the deletion and publishes after it cannot revive the hub.
    hub->publish_rev(9, "late");
    EXPECT_EQ(hub->rev(), (HubRev{-1, ""}));
}

// Closed ids are remembered even when no hub existed. A later get() still returns a usable hub,
// already at -1 and not registered, so callers need no null check and the registry does not grow.
TEST(Hubs, LookupAfterCloseEndsAtOnceAndRegistersNothing) {
    Runtime rt;
    Hubs hubs;
    hubs.close("gone");  // no hub was ever made: only remembered
    EXPECT_TRUE(hubs.is_closed("gone"));
    EXPECT_FALSE(hubs.is_closed("other"));

    auto late = hubs.get("gone", 4);
    EXPECT_EQ(late->rev(), (HubRev{-1, ""}));
    late->publish_rev(5, "c");  // a late push publish
    EXPECT_EQ(late->rev(), (HubRev{-1, ""}));
    EXPECT_EQ(hubs.existing("gone"), nullptr);

    const auto t0 = Clock::now();
    auto fut = rt.spawn(pull_wait(hubs, "gone", 4, 4, 30s));
    ASSERT_TRUE(ready_within(fut, 5000ms));
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(fut.get().end, PullWaitEnd::Gone);
    EXPECT_EQ(hubs.size(), 0u) << "a stale hub was left behind";

    // Other projects are unaffected.
    EXPECT_EQ(hubs.get("other", 2)->rev(), (HubRev{2, ""}));
    EXPECT_EQ(hubs.size(), 1u);
}

TEST(Hubs, CloseDuringWaitAfterLookup) {
    // The pull looked the hub up before the deletion closed it: it still ends at once.
    Runtime rt;
    Hubs hubs;
    auto fut = rt.spawn(pull_wait(hubs, "p", 0, 0, 25s));
    ASSERT_TRUE(eventually([&] {
        // No hub is made up front: the pull itself creates it on lookup, so existing() returns
        // null until then and has to be checked first.
        auto h = hubs.existing("p");
        return h && h->rev_waiting() == 1;
    }));
    hubs.close("p");
    ASSERT_TRUE(ready_within(fut, 5000ms));
    EXPECT_EQ(fut.get().end, PullWaitEnd::Gone);
}

// ------------------------------------------------------------------------------------------
// Pull wait

TEST(PullWait, WaitTimeIsCappedAt30Seconds) {
    struct Case {
        std::optional<std::uint64_t> wait;
        std::int64_t seconds;
    };
    // The cap works on the unsigned value: 31 and 100 become 30, and so does the largest 64-bit
    // number, which must not wrap into a negative time. No value and 0 both mean no wait.
    const Case cases[] = {
        {std::nullopt, 0}, {0, 0}, {1, 1}, {10, 10}, {30, 30}, {31, 30}, {100, 30},
        {std::numeric_limits<std::uint64_t>::max(), 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait ? std::to_string(*c.wait) : "none");
        EXPECT_EQ(pull_wait_time(c.wait).count(), c.seconds);
    }
}

TEST(PullWait, NoWaitCasesAnswerAtOnceWithoutMakingAHub) {
    struct Case {
        const char* name;
        std::int64_t head;
        std::int64_t since;
        Clock::duration wait;
    };
    // The head answers at once when there is no time to wait or when it is already above since: 6
    // is above 5, and 0 is above -3. In these cases 30 s of wait time make no difference.
    const Case cases[] = {
        {"no wait time", 5, 5, 0s},
        {"head above since", 6, 5, 30s},
        {"negative since", 0, -3, 30s},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case, so that a size of 0 shows this case made no hub.
        Hubs hubs;
        auto fut = rt.spawn(pull_wait(hubs, "p", c.head, c.since, c.wait));
        ASSERT_TRUE(ready_within(fut, 2000ms));
        const auto r = fut.get();
        EXPECT_EQ(r.end, PullWaitEnd::NoWait);
        EXPECT_EQ(r.rev, c.head);
        EXPECT_EQ(hubs.size(), 0u);
    }
}

TEST(PullWait, RevisionPublishedBeforeSubscribingEndsWaitAtOnce) {
    // The head was read as 5, then a push published 6 before the pull reached the hub.
    Runtime rt;
    Hubs hubs;
    // The handle ends with this statement and the registry keeps the hub. The pull then finds 6
    // there, above its since of 5, although the head it was given is still 5.
    hubs.get("p", 5)->publish_rev(6, "c");
    auto fut = rt.spawn(pull_wait(hubs, "p", 5, 5, 25s));
    ASSERT_TRUE(ready_within(fut, 5000ms));
    const auto r = fut.get();
    EXPECT_EQ(r.end, PullWaitEnd::NewRevision);
    EXPECT_EQ(r.rev, 6);
}

TEST(PullWait, ManyWaitersOnManyThreadsAllSeeTheirRevision) {
    Runtime rt(8);
    Hubs hubs;
    auto hub = hubs.get("p", 0);
    constexpr int kWaiters = 400;
    constexpr int kTop = 40;
    std::vector<std::future<PullWaitResult>> futs;
    std::vector<std::int64_t> sinces;
    auto spawn = [&](int i) {
        // Since runs from 0 to 39, with ten of the 400 waiters on each value. The top revision,
        // 40, is above all of them, so every wait has an end to reach.
        const std::int64_t since = i % kTop;
        sinces.push_back(since);
        futs.push_back(rt.spawn(pull_wait(hubs, "p", 0, since, 25s)));
    };
    // Half are parked before anything is published, half still registering while it happens.
    for (int i = 0; i < kWaiters / 2; ++i) spawn(i);
    // The first 200 are parked here. Those spawned next may park, or find a newer revision on
    // lookup, and both ways must end with a new revision.
    ASSERT_TRUE(eventually([&] { return hub->rev_waiting() == kWaiters / 2; }));
    for (int i = kWaiters / 2; i < kWaiters; ++i) spawn(i);
    // Publish from two threads, partly out of order.
    std::thread a([&] {
        // This thread publishes 1, 3, ... 39 and the other 2, 4, ... 40. Whichever runs behind
        // publishes lower revisions late, which wake waiters but never lower the hub's value.
        for (int r = 1; r <= kTop; r += 2) hub->publish_rev(r, "a");
    });
    std::thread b([&] {
        for (int r = 2; r <= kTop; r += 2) hub->publish_rev(r, "b");
    });
    // Both threads are joined before any check that can leave the test, because destroying a
    // joinable thread would end the program.
    a.join();
    b.join();
    EXPECT_EQ(hub->rev().rev, kTop);
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(ready_within(futs[i], 10000ms)) << "waiter " << i << " hangs";
        const auto r = futs[i].get();
        EXPECT_EQ(r.end, PullWaitEnd::NewRevision);
        // A waiter may skip revisions and report a later one, so the exact number is open. It only
        // has to be above its own since.
        EXPECT_GT(r.rev, sinces[i]);
    }
    EXPECT_EQ(hub->rev_waiting(), 0u);
}

TEST(PullWait, DeadlinesRacingPublicationsAreSafe) {
    // Short deadlines expire while another thread keeps publishing values that do not end the
    // waits: every wait must end by its deadline, none may hang or crash.
    Runtime rt(8);
    Hubs hubs;
    auto hub = hubs.get("p", 0);
    std::atomic<bool> stop{false};
    // Revision 0 is not above a since of 0, so each publication wakes the waits without ending
    // them and competes with their deadlines.
    std::thread publisher([&] {
        while (!stop) hub->publish_rev(0, "same");
    });
    std::vector<std::future<PullWaitResult>> futs;
    // Waits of 0 to 4 ms, 60 of each. Those with 0 do not wait at all and end as NoWait.
    for (int i = 0; i < 300; ++i) futs.push_back(rt.spawn(pull_wait(hubs, "p", 0, 0, std::chrono::milliseconds(i % 5))));
    bool all_ready = true;
    // The outcome is collected first and asserted after the join: a failed ASSERT leaves the test
    // at once, and the publisher must not be running then.
    for (auto& f : futs) all_ready = all_ready && ready_within(f, 10000ms);
    stop = true;
    publisher.join();
    ASSERT_TRUE(all_ready);
    for (auto& f : futs) {
        const auto r = f.get();
        // A wait time of 0 is no wait at all.
        EXPECT_TRUE(r.end == PullWaitEnd::TimedOut || r.end == PullWaitEnd::NoWait);
        EXPECT_EQ(r.rev, 0);
    }
    EXPECT_EQ(hub->rev_waiting(), 0u);
}

// ------------------------------------------------------------------------------------------
// Presence

TEST(Presence, PeersAreListedBySessionIdAndUpsertReplaces) {
    // Subscribed before the first upsert, so the signals of all four upserts and the one removal
    // are in the channel: 3 + 1 + 1 = 5.
    Hub hub(0);
    auto rx = hub.subscribe_presence();
    hub.upsert_peer(peer("b"));
    hub.upsert_peer(peer("a"));
    hub.upsert_peer(peer("c"));
    EXPECT_EQ(session_ids(hub.peers()), (std::vector<std::string>{"a", "b", "c"}));

    auto later = peer("b", "client-2", "layer/3");
    later.since = 1700000009999;
    hub.upsert_peer(later);
    const auto peers = hub.peers();
    ASSERT_EQ(peers.size(), 3u);
    // Session "b" is second in the sorted list. The whole peer is replaced, including its since,
    // not merged with the earlier one.
    EXPECT_EQ(peers[1], later);

    hub.remove_peer("a");
    EXPECT_EQ(session_ids(hub.peers()), (std::vector<std::string>{"b", "c"}));
    int signals = 0;
    while (auto r = rx.try_recv()) {
        EXPECT_EQ(r->kind, PresenceRecv::Kind::Changed);
        ++signals;
    }
    EXPECT_EQ(signals, 5) << "one signal per upsert and removal";
}

// The receiver is made after the upsert, so the one signal it gets can only come from the removal
// that found nobody.
TEST(Presence, RemovingAnUnknownSessionStillSignalsOnce) {
    Hub hub(0);
    hub.upsert_peer(peer("a"));
    auto rx = hub.subscribe_presence();
    hub.remove_peer("never-announced");
    EXPECT_EQ(rx.try_recv(), (PresenceRecv{PresenceRecv::Kind::Changed, 0}));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(session_ids(hub.peers()), (std::vector<std::string>{"a"}));
}

TEST(Presence, ChannelKeeps64SignalsThenReportsLag) {
    struct Case {
        int sent;
        std::optional<PresenceRecv> first;
        int changes_after;
    };
    // The channel keeps the newest 64 signals. With 65 sent, one is lost: the receiver first gets
    // Lagged with 1, then 64 changes. With 200 sent the count is 200 - 64 = 136. With exactly 64
    // there is no lag, and 63 are left after the first.
    const Case cases[] = {
        {0, std::nullopt, 0},
        {64, PresenceRecv{PresenceRecv::Kind::Changed, 0}, 63},
        {65, PresenceRecv{PresenceRecv::Kind::Lagged, 1}, 64},
        {200, PresenceRecv{PresenceRecv::Kind::Lagged, 136}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Hub hub(0);
        auto rx = hub.subscribe_presence();
        // Removing an unknown session is the shortest way to a signal, because the peer list stays
        // empty.
        for (int i = 0; i < c.sent; ++i) hub.remove_peer("x");
        EXPECT_EQ(rx.try_recv(), c.first);
        int changes = 0;
        while (auto r = rx.try_recv()) {
            EXPECT_EQ(r->kind, PresenceRecv::Kind::Changed);
            ++changes;
        }
        EXPECT_EQ(changes, c.changes_after);
    }
}

TEST(Presence, ReceiverSeesOnlyLaterSignalsAndClosesWithHub) {
    auto hub = std::make_shared<Hub>(0);
    hub->upsert_peer(peer("a"));
    auto rx = hub->subscribe_presence();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    hub->upsert_peer(peer("b"));
    // The channel outlives the hub for its receivers, so the signal of "b" is still delivered
    // before the end is reported.
    hub.reset();
    EXPECT_EQ(rx.try_recv(), (PresenceRecv{PresenceRecv::Kind::Changed, 0})) << "pending signals come first";
    EXPECT_EQ(rx.try_recv(), (PresenceRecv{PresenceRecv::Kind::Closed, 0}));
}

TEST(Presence, ParkedReceiverWakesOnUpsertAndOnClose) {
    Runtime rt;
    auto hub = std::make_shared<Hub>(0);
    auto fut = rt.spawn(next_presence(hub));
    // Shows that nothing is delivered early, and gives the coroutine time to subscribe. The upsert
    // that follows reaches only receivers that already exist.
    ASSERT_FALSE(ready_within(fut, 30ms));
    hub->upsert_peer(peer("a"));
    ASSERT_TRUE(ready_within(fut, 5000ms));
    EXPECT_EQ(fut.get().kind, PresenceRecv::Kind::Changed);

    auto closed = rt.spawn(next_presence(hub));
    ASSERT_FALSE(ready_within(closed, 30ms));
    hub.reset();
    ASSERT_TRUE(ready_within(closed, 5000ms));
    EXPECT_EQ(closed.get().kind, PresenceRecv::Kind::Closed);
}

// The objects of nlohmann::json keep their keys sorted, so the dumped text is fixed and can be
// compared as a string. An absent focus is written as null and not left out.
TEST(Presence, PeerJsonHasSortedMembersAndNullFocus) {
    auto p = peer("s1");
    p.display_name = "Ada";
    EXPECT_EQ(nlohmann::json(p).dump(),
              R"({"client_id":"c","color":"#A1b2C3","display_name":"Ada","focus":null,"session_id":"s1",)"
              R"("since":1700000000123,"user_id":"u-s1","username":"users1"})");
    p.focus = "timeline";
    EXPECT_EQ(peers_json({p}).dump(),
              R"([{"client_id":"c","color":"#A1b2C3","display_name":"Ada","focus":"timeline","session_id":"s1",)"
              R"("since":1700000000123,"user_id":"u-s1","username":"users1"}])");
    EXPECT_EQ(peers_json({}).dump(), "[]");
}

// The presence message as each session used to write it for itself.
std::string presence_as_built_alone(const Hub& hub) {
    nlohmann::json j = nlohmann::json::object();
    j["type"] = "presence";
    j["peers"] = peers_json(hub.peers());
    // Compact, with non-ASCII characters written as they are. The replace handler puts U+FFFD for
    // invalid UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(Presence, SharedTextIsTheListAsEverySessionWroteIt) {
    Hub hub(0);
    EXPECT_EQ(hub.presence()->text, R"({"peers":[],"type":"presence"})");
    // Holds quotes, a backslash, valid two-byte UTF-8 and bytes that are never valid UTF-8, so
    // escaping and replacement both have to match.
    auto odd = peer("b", "quote \" \\ and \xc3\xa9", "bad \xff\xfe utf-8");
    odd.display_name = "\xe2\x82";  // cut short: replaced, as in the list written per session
    hub.upsert_peer(odd);
    hub.upsert_peer(peer("a", std::string(64, 'c'), std::string(128, 'f')));
    hub.upsert_peer(peer("c"));
    const auto text = hub.presence()->text;
    EXPECT_EQ(text, presence_as_built_alone(hub));
    EXPECT_EQ(nlohmann::json::parse(text)["peers"].size(), 3u);
    hub.remove_peer("b");
    // Relies on the list being short: its new text is due at once. For a large list, presence()
    // could still return the text from before the removal.
    EXPECT_EQ(hub.presence()->text, presence_as_built_alone(hub));
}

// Readers share a pointer to one text that is not changed after it is written. A new one is built
// on the first read after a change, not by the change itself.
TEST(Presence, OneTextPerChangeWhateverTheNumberOfReaders) {
    Hub hub(0);
    const auto first = hub.presence();
    std::vector<PresenceRef> held;
    for (int reader = 0; reader < 50; ++reader) held.push_back(hub.presence());
    for (const auto& h : held) EXPECT_EQ(h.get(), first.get()) << "every reader shares the one text";
    EXPECT_EQ(hub.presence_builds(), 1u);

    // Each change makes one new version, also one that leaves the list as it was; readers of a
    // version that is still current take it again without a build.
    hub.upsert_peer(peer("a"));
    hub.remove_peer("never-announced");
    const auto second = hub.presence();
    // Two changes passed without a reader, so the version rises by 2 while the number of builds
    // below rises only from 1 to 2.
    EXPECT_EQ(second->version, first->version + 2);
    for (int reader = 0; reader < 50; ++reader) EXPECT_EQ(hub.presence().get(), second.get());
    EXPECT_EQ(hub.presence_builds(), 2u) << "changes no reader asked for are never written";
    EXPECT_EQ(first->text, R"({"peers":[],"type":"presence"})") << "a held version stays as it was";
}

TEST(Presence, LargeListsAreWrittenAtTheHubsRate) {
    Hub hub(0);
    // A small list: every change is due at once.
    hub.upsert_peer(peer("a"));
    hub.presence();
    hub.upsert_peer(peer("b"));
    EXPECT_LE(hub.presence_state().due, Clock::now());
    EXPECT_EQ(hub.presence()->version, hub.presence_state().version);

    // A large one: the next version waits for its turn, and readers meanwhile get the last text.
    for (int i = 0; i < 100; ++i) hub.upsert_peer(peer("p" + std::to_string(i), "c", std::string(300, 'f')));
    const auto large = hub.presence();
    ASSERT_GE(large->text.size(), Hub::kPresenceQuick);
    // Read just after the build, so it lies slightly behind the moment the hub counts from. The 5
    // ms on both sides below allow for this.
    const auto written = Clock::now();
    hub.remove_peer("a");
    const auto state = hub.presence_state();
    EXPECT_EQ(state.version, large->version + 1);
    // The pause grows with the text last written: its size in bytes divided by the rate in bytes
    // per second. The calculation is in double, so fractions of a second are kept until the cast
    // to clock ticks.
    const auto turn = std::chrono::duration<double>(static_cast<double>(large->text.size()) / Hub::kPresenceRate);
    EXPECT_GT(state.due, written + std::chrono::duration_cast<Clock::duration>(turn) - 5ms);
    EXPECT_LT(state.due, written + std::chrono::duration_cast<Clock::duration>(turn) + 5ms);
    EXPECT_EQ(hub.presence().get(), large.get()) << "not due yet";
    std::this_thread::sleep_until(state.due);
    const auto next = hub.presence();
    EXPECT_EQ(next->version, state.version);
    EXPECT_EQ(next->text, presence_as_built_alone(hub));
}

// ------------------------------------------------------------------------------------------
// Head cache

TEST(HeadCache, GetCopiesAndLeavesEntry) {
    // get() hands out a copy and leaves the entry in place, also when the revision asked for does
    // not match. The request for 2 returns nothing, and the entry at 3 can still be read after it.
    HeadCache cache;
    EXPECT_EQ(cache.get("p", 0), std::nullopt);
    cache.put("p", 3, nlohmann::json{{"name", "a"}});
    EXPECT_EQ(cache.get("p", 2), std::nullopt) << "an entry at another revision is never handed out";
    auto first = cache.get("p", 3);
    ASSERT_TRUE(first);
    (*first)["name"] = "changed";
    auto second = cache.get("p", 3);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["name"], "a");
    EXPECT_EQ(cache.cached_rev("p"), 3);
}

// A take removes the entry even when it hands nothing out: with 3 cached and 4 asked for, the
// result is empty and the 3 is gone too.
TEST(HeadCache, TakeAlwaysRemovesTheEntry) {
    struct Case {
        const char* name;
        std::int64_t cached;
        std::int64_t asked;
        bool handed_out;
    };
    const Case cases[] = {{"same revision", 4, 4, true}, {"older entry", 3, 4, false}, {"newer entry", 5, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadCache cache;
        cache.put("p", c.cached, nlohmann::json{{"v", c.cached}});
        auto got = cache.take("p", c.asked);
        EXPECT_EQ(got.has_value(), c.handed_out);
        if (got) {
            EXPECT_EQ((*got)["v"], c.cached);
        }
        EXPECT_EQ(cache.cached_rev("p"), std::nullopt);
        // Asks for the revision that was cached, so an empty result cannot be due to a mismatch.
        EXPECT_EQ(cache.take("p", c.cached), std::nullopt);
    }
}

// A project has one entry, and the last put decides it: after 1 and then 2 the size is still 1 and
// revision 1 is no longer found.
TEST(HeadCache, PutReplacesAndRemoveDrops) {
    HeadCache cache;
    HeadCache copy = cache;  // a handle to the same cache
    cache.put("p", 1, nlohmann::json{{"v", 1}});
    copy.put("p", 2, nlohmann::json{{"v", 2}});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("p", 1), std::nullopt);
    EXPECT_EQ(cache.get("p", 2), (nlohmann::json{{"v", 2}}));
    copy.remove("p");
    EXPECT_EQ(cache.size(), 0u);
    cache.remove("p");  // nothing there: no effect
    EXPECT_EQ(cache.size(), 0u);
}

TEST(HeadCache, HoldsAtMost64Projects) {
    HeadCache cache;
    for (int i = 0; i < 64; ++i) cache.put(project(i), i, nlohmann::json::object());
    EXPECT_EQ(cache.size(), 64u);

    // Replacing a cached project's entry evicts nobody.
    cache.put(project(7), 70, nlohmann::json::object());
    EXPECT_EQ(cache.size(), 64u);
    // An optional that holds 0 still counts as true, so project 0, cached at revision 0, passes as
    // well.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(cache.cached_rev(project(i))) << i;
    EXPECT_EQ(cache.cached_rev(project(7)), 70);

    // A 65th project evicts exactly one other.
    cache.put("new", 1, nlohmann::json{{"x", 1}});
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(cache.get("new", 1), (nlohmann::json{{"x", 1}}));
    int left = 0;
    for (int i = 0; i < 64; ++i) left += cache.cached_rev(project(i)).has_value();
    // Which project has to go is left open; the test fixes only that one of the 64 is missing and
    // that the new one is not the victim.
    EXPECT_EQ(left, 63);
}
