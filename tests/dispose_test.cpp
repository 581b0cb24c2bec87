// Large values handed to the blocking pool to be freed: where their destructors run, and that a
// value watched by FreeIfThrown is handed over only when its scope is left by an exception.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "dispose.hpp"
#include "support/async.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;

// Tells on which thread it was destroyed, once (a moved-from one tells nothing).
class Tracked {
public:
    Tracked() : where_(std::make_shared<std::promise<std::thread::id>>()), freed_(where_->get_future().share()) {}
    Tracked(Tracked&& o) noexcept : where_(std::move(o.where_)), freed_(o.freed_) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (where_) where_->set_value(std::this_thread::get_id());
    }
    bool held() const { return where_ != nullptr; }
    // The thread that destroyed it, waiting generously for the pool.
    std::thread::id freed_on() const {
        EXPECT_EQ(freed_.wait_for(60s), std::future_status::ready);
        return freed_.get();
    }
    bool freed() const { return freed_.wait_for(0s) == std::future_status::ready; }

private:
    std::shared_ptr<std::promise<std::thread::id>> where_;
    std::shared_future<std::thread::id> freed_;
};

TEST(Dispose, FreeOnPoolDestroysTheValueOnAnotherThread) {
    Tracked value;
    free_on_pool(std::move(value));
    EXPECT_FALSE(value.held());
    EXPECT_NE(value.freed_on(), std::this_thread::get_id());
}

TEST(Dispose, FreeAwaitedResumesOnceTheValueIsGone) {
    Tracked value;
    // The moved-from value still tells what became of the one handed over.
    const Tracked& asker = value;
    auto task = [](Tracked v) -> boost::asio::awaitable<void> { co_await free_awaited(std::move(v)); };
    test::run_sync(task(std::move(value)));
    EXPECT_TRUE(asker.freed()) << "resumed before the value was freed";
    EXPECT_NE(asker.freed_on(), std::this_thread::get_id());
}

// Hands what it holds over to be freed when it is freed, as a cached document does with its tree.
class HandsOver {
public:
    explicit HandsOver(Tracked inner) : inner_(std::move(inner)) {}
    HandsOver(HandsOver&&) noexcept = default;
    ~HandsOver() {
        if (inner_.held()) free_on_pool(SlowToFree{std::move(inner_)});
    }

private:
    // Takes a moment to free, as a tree of millions of nodes does.
    struct SlowToFree {
        Tracked t;
        SlowToFree(Tracked v) : t(std::move(v)) {}
        SlowToFree(SlowToFree&&) noexcept = default;
        ~SlowToFree() {
            if (t.held()) std::this_thread::sleep_for(200ms);
        }
    };
    Tracked inner_;
};

TEST(Dispose, WhatAFreeHandsOverInTurnIsFreedWithinIt) {
    Tracked inner;
    const Tracked& asker = inner;
    auto task = [](HandsOver v) -> boost::asio::awaitable<void> { co_await free_awaited(std::move(v)); };
    test::run_sync(task(HandsOver(std::move(inner))));
    EXPECT_TRUE(asker.freed()) << "resumed while what the value handed over was still being freed";

    // Within FreeHere a free is done at once, on this thread.
    Tracked here;
    const Tracked& asked_here = here;
    {
        const FreeHere at_once;
        free_on_pool(std::move(here));
        EXPECT_TRUE(asked_here.freed());
    }
    EXPECT_EQ(asked_here.freed_on(), std::this_thread::get_id());
    // And only within it.
    Tracked later;
    const Tracked& asked_later = later;
    free_on_pool(std::move(later));
    EXPECT_NE(asked_later.freed_on(), std::this_thread::get_id());
}

TEST(Dispose, FreesHandedOverAreCountedUntilDone) {
    ASSERT_TRUE(wait_for_frees(60s));
    Tracked inner;
    const Tracked& asker = inner;
    free_on_pool(HandsOver(std::move(inner)));
    EXPECT_TRUE(wait_for_frees(60s));
    EXPECT_TRUE(asker.freed()) << "counted as done before what it handed over was freed";
    EXPECT_EQ(frees_under_way(), 0u);
    // A bound that runs out says so.
    std::promise<void> go;
    auto gate = go.get_future().share();
    struct Blocks {
        std::shared_future<void> gate;
        ~Blocks() {
            if (gate.valid()) gate.wait();
        }
        Blocks(std::shared_future<void> g) : gate(std::move(g)) {}
        Blocks(Blocks&& o) noexcept : gate(std::move(o.gate)) { o.gate = {}; }
    };
    free_on_pool(Blocks(gate));
    EXPECT_EQ(frees_under_way(), 1u);
    EXPECT_FALSE(wait_for_frees(50ms));
    go.set_value();
    EXPECT_TRUE(wait_for_frees(60s));
}

TEST(Dispose, FreeIfThrownHandsOverOnlyOnAnException) {
    {
        Tracked value;
        {
            const FreeIfThrown<Tracked> guard(value);
        }
        EXPECT_TRUE(value.held()) << "taken although its scope ended normally";
        EXPECT_FALSE(value.freed());
    }
    Tracked value;
    EXPECT_THROW(
        {
            const FreeIfThrown<Tracked> guard(value);
            throw std::runtime_error("failed with the value in hand");
        },
        std::runtime_error);
    EXPECT_FALSE(value.held());
    EXPECT_NE(value.freed_on(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zd
