// The blocking pool: database transactions, password hashing and file work run here, never on
// the threads that run asynchronous tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {

// One step of a busy wait: lets the other hardware thread of the core run.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Process-wide pool, created on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {
std::atomic<std::size_t>& blocking_tasks();
}

// Tasks handed to the pool by run_blocking whose result has not yet been handed back to the
// awaiting task's executor (queued or running). At shutdown, an event loop may be taken down only
// when this is zero: a later result would be handed to a loop that no longer exists.
inline std::size_t blocking_in_flight() { return detail::blocking_tasks().load(std::memory_order_acquire); }

// Runs `f` on the blocking pool and resumes the caller with its value (or its exception).
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    // The task is counted until its result has been posted to the caller's executor. Named
    // first: GCC 12 destroys closure temporaries inside a co_await expression twice.
    auto initiate = [](auto handler, F work) {
        detail::blocking_tasks().fetch_add(1, std::memory_order_acq_rel);
        boost::asio::post(blocking_pool(), [h = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<Value> out;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    out.emplace();
                } else {
                    out.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, [h = std::move(h), error, out = std::move(out)]() mutable {
                std::move(h)(error, std::move(out));
            });
            detail::blocking_tasks().fetch_sub(1, std::memory_order_acq_rel);
        });
    };
    std::optional<Value> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zd
