#include "dispose.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "memory_budget.hpp"

namespace zd {

namespace {


struct Frees {
    std::mutex mu;
    std::condition_variable done;
    std::uint64_t next = 0;
    std::set<std::uint64_t> under_way;
};

// Never destroyed: tasks of the blocking pool, which outlives statics made after it, count on it
// until the process ends.
Frees& frees() {
    static Frees* const f = new Frees;
    return *f;
}

}  // namespace

namespace detail {

bool& freeing_here() {
    thread_local bool here = false;
    return here;
}

std::uint64_t free_handed_over() {
    Frees& f = frees();
    std::lock_guard lock(f.mu);
    const std::uint64_t number = f.next++;
    f.under_way.insert(number);
    return number;
}

void free_done(std::uint64_t number, std::uint64_t bytes) {
    Frees& f = frees();
    {
        std::lock_guard lock(f.mu);
        f.under_way.erase(number);
    }
    f.done.notify_all();
    // As the work of a charge: at once from half the (default) budget since the last trim.
    trim_after_work(bytes, MemoryBudgetOptions{}.total / 2);
}

}  // namespace detail

std::size_t frees_under_way() {
    Frees& f = frees();
    std::lock_guard lock(f.mu);
    return f.under_way.size();
}

bool wait_for_frees(std::chrono::milliseconds at_most) {
    Frees& f = frees();
    std::unique_lock lock(f.mu);
    const std::uint64_t before = f.next;
    return f.done.wait_for(lock, at_most, [&] { return f.under_way.empty() || *f.under_way.begin() >= before; });
}

}  // namespace zd
