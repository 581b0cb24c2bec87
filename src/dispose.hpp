// Large values freed where freeing them holds nobody up. A tree of millions of nodes takes a good
// part of a second to free: neither an event loop (its other connections wait) nor the database
// thread (every unit waits) may spend that. Such values are moved into a task of the blocking
// pool and freed there.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "blocking.hpp"

namespace zd {

// Frees `value` on the blocking pool; the caller goes on at once (for places that cannot wait:
// the database thread, destructors, failures on their way out).
template <class T>
void free_on_pool(T value) {
    boost::asio::post(blocking_pool(), [v = std::move(value)]() mutable { T gone = std::move(v); });
}

// The same, resuming the caller once the value is freed: what it took is back before the
// caller's charge of the memory budget goes.
template <class T>
boost::asio::awaitable<void> free_awaited(T value) {
    // Named first: GCC 12 destroys closure temporaries inside a co_await expression twice.
    auto drop = [v = std::move(value)]() mutable { T gone = std::move(v); };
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
