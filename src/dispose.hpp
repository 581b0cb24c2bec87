// Large values freed where freeing them holds nobody up. A tree of millions of nodes takes a good
// part of a second to free: neither an event loop (its other connections wait) nor the database
// thread (every unit waits) may spend that. Such values are moved into a task of the blocking
// pool and freed there.
//
// Freed memory stays resident until the allocator is trimmed, so a trim that is to hand it back
// must come after the free: frees handed over are counted until done (work larger than the budget
// waits for them before it trims and builds), a large one asks for a trim once done, and what a
// free frees in turn is freed within it rather than handed over again.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "blocking.hpp"

namespace zd {

namespace detail {
bool& freeing_here();
// Numbers the free, in the order handed over.
std::uint64_t free_handed_over();
// `bytes`: what the free gave back, when known (0: unknown or small).
void free_done(std::uint64_t number, std::uint64_t bytes);
}  // namespace detail

// While alive, values handed to free_on_pool on this thread are freed at once, here: on a thread
// that frees on purpose, so that whoever waits for that free waits for all of it.
class FreeHere {
public:
    FreeHere() : was_(std::exchange(detail::freeing_here(), true)) {}
    ~FreeHere() { detail::freeing_here() = was_; }
    FreeHere(const FreeHere&) = delete;
    FreeHere& operator=(const FreeHere&) = delete;

private:
    bool was_;
};

// Frees handed to the pool by free_on_pool and not done yet.
std::size_t frees_under_way();
// Waits until the frees handed over before the call are done, at most `at_most` (those handed over
// meanwhile are not waited for); false when some still are.
bool wait_for_frees(std::chrono::milliseconds at_most);

namespace detail {
// The pool's task: counted from its making until it has run or been dropped unrun (a pool stopped
// at shutdown drops its queue).
template <class T>
class PooledFree {
public:
    PooledFree(T value, std::uint64_t bytes) : value_(std::move(value)), bytes_(bytes), number_(free_handed_over()) {}
    PooledFree(PooledFree&& o) noexcept
        : value_(std::move(o.value_)), bytes_(o.bytes_), number_(o.number_), counted_(std::exchange(o.counted_, false)) {}
    PooledFree& operator=(PooledFree&&) = delete;
    ~PooledFree() {
        if (counted_) free_done(number_, 0);
    }
    void operator()() {
        {
            const FreeHere here;
            T gone = std::move(value_);
        }
        counted_ = false;
        free_done(number_, bytes_);
    }

private:
    T value_;
    std::uint64_t bytes_;
    std::uint64_t number_;
    bool counted_ = true;
};
}  // namespace detail

// Frees `value` on the blocking pool; the caller goes on at once (for places that cannot wait:
// the database thread, destructors, failures on their way out). `bytes`: what it holds, when
// known; a free of a megabyte or more asks for a trim once done. Within a free (FreeHere) the
// value is freed at once instead.
template <class T>
void free_on_pool(T value, std::uint64_t bytes = 0) {
    if (detail::freeing_here()) {
        T gone = std::move(value);
        return;
    }
    boost::asio::post(blocking_pool(), detail::PooledFree<T>(std::move(value), bytes));
}

// The same, resuming the caller once the value is freed, with what freeing it hands over in turn:
// what it took is back before the caller's charge of the memory budget goes.
template <class T>
boost::asio::awaitable<void> free_awaited(T value) {
    // Named first: GCC 12 destroys closure temporaries inside a co_await expression twice.
    auto drop = [v = std::move(value)]() mutable {
        const FreeHere here;
        T gone = std::move(v);
    };
    co_await run_blocking(std::move(drop));
}

// Frees the value it watches on the blocking pool when the scope is left by an exception: a unit
// of database work that fails with a document in hand, a handler that fails with a decoded body.
template <class T>
class FreeIfThrown {
public:
    explicit FreeIfThrown(T& value) : value_(value), count_(std::uncaught_exceptions()) {}
    ~FreeIfThrown() {
        if (std::uncaught_exceptions() <= count_) return;
        try {
            free_on_pool(std::move(value_));
        } catch (...) {
            // Not handed over: freed here after all.
        }
    }
    FreeIfThrown(const FreeIfThrown&) = delete;
    FreeIfThrown& operator=(const FreeIfThrown&) = delete;

private:
    T& value_;
    int count_;
};

}  // namespace zd
