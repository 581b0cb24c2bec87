// The blocking pool: database transactions, password hashing and file work run here, never on
// the threads that run asynchronous tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <type_traits>
#include <utility>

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

// Runs `f` on the blocking pool and resumes the caller with its value (or its exception).
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // GCC 12 destroys a closure temporary created inside a co_await expression twice; naming
    // it first avoids the double destruction. Callers follow the same rule for capturing lambdas.
    auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
    auto ex = blocking_pool().get_executor();
    co_return co_await boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::use_awaitable);
}

}  // namespace zd
