#include "blocking.hpp"

#include <thread>

namespace zd {

boost::asio::thread_pool& blocking_pool() {
    // Blocking work waits on locks and disks, so the pool is wider than the core count.
    static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency() * 2));
    return pool;
}

namespace detail {
std::atomic<std::size_t>& blocking_tasks() {
    static std::atomic<std::size_t> count{0};
    return count;
}
}  // namespace detail

}  // namespace zd
