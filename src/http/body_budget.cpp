#include "http/body_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"

namespace zd::http {

namespace asio = boost::asio;

namespace {

// Trims are at most this often. Under a steady stream of large bodies or answers a trim after
// each one would only hand back pages that the next one faults in again (and every fault and
// release contends on the process's memory map); a trim now and then still returns what a burst
// left behind.
constexpr std::chrono::milliseconds kTrimEvery{500};

struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex, std::uint64_t bytes) : channel(ex, 1), bytes(bytes) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::uint64_t bytes;
    bool granted = false;
};

}  // namespace

struct BodyLease::State : std::enable_shared_from_this<BodyLease::State> {
    std::uint64_t total;
    std::uint64_t floor;
    std::mutex mu;
    std::uint64_t available;
    std::deque<std::shared_ptr<Waiter>> queue;
    std::atomic<bool> trim_pending{false};
    std::atomic<std::uint64_t> trims{0};
    // Leases handed back so far, and when the last trim ran (under `mu`).
    std::atomic<std::uint64_t> returns{0};
    std::chrono::steady_clock::time_point last_trim{};

    // Grants waiters in order while they fit; called with the lock held. Returns those to wake.
    std::vector<std::shared_ptr<Waiter>> grant_locked() {
        std::vector<std::shared_ptr<Waiter>> woken;
        while (!queue.empty() && queue.front()->bytes <= available) {
            auto w = queue.front();
            queue.pop_front();
            available -= w->bytes;
            w->granted = true;
            woken.push_back(std::move(w));
        }
        return woken;
    }

    void give_back(std::uint64_t bytes) {
        std::vector<std::shared_ptr<Waiter>> woken;
        bool idle = false;
        {
            std::lock_guard lock(mu);
            available += bytes;
            woken = grant_locked();
            idle = available == total;
        }
        for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
        if (bytes == 0) return;
        returns.fetch_add(1);
        // Large bodies and what was decoded from them leave free memory inside the allocator's
        // arenas; once none is held any more it is handed back to the system, off the I/O threads.
        if (idle && !trim_pending.exchange(true)) schedule_trim();
    }

    void schedule_trim() {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lock(mu);
            due = last_trim + kTrimEvery;
        }
        auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), due);
        timer->async_wait([this_state = shared_from_this(), timer](const boost::system::error_code&) {
            this_state->trim_if_idle();
        });
    }

    void trim_if_idle() {
        const std::uint64_t now = returns.load();
        bool idle = false;
        {
            std::lock_guard lock(mu);
            idle = available == total;
            if (idle) last_trim = std::chrono::steady_clock::now();
        }
        if (idle) {
            trim_pending = false;
            malloc_trim(0);
            trims.fetch_add(1);
            return;
        }
        // Held again: the lease that is out schedules the next trim when it comes back, unless one
        // came back meanwhile and found this trim still pending.
        trim_pending = false;
        if (returns.load() == now || trim_pending.exchange(true)) return;
        schedule_trim();
    }
};

BodyLease& BodyLease::operator=(BodyLease&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        bytes_ = o.bytes_;
        o.bytes_ = 0;
    }
    return *this;
}

BodyLease::~BodyLease() { release(); }

void BodyLease::release() {
    if (budget_ && bytes_) budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
}

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t floor) : state_(std::make_shared<BodyLease::State>()) {
    state_->total = std::max<std::uint64_t>(total, 1);
    state_->floor = floor;
    state_->available = state_->total;
}

bool BodyBudget::exempt(std::uint64_t bytes) const { return bytes < state_->floor; }

std::uint64_t BodyBudget::available() const {
    std::lock_guard lock(state_->mu);
    return state_->available;
}

std::uint64_t BodyBudget::trims() const { return state_->trims.load(); }

asio::awaitable<BodyLease> BodyBudget::acquire(std::uint64_t bytes) {
    auto& st = *state_;
    bytes = std::min(bytes, st.total);
    if (bytes == 0) co_return BodyLease{};
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex, bytes);
    {
        std::lock_guard lock(st.mu);
        if (st.queue.empty() && st.available >= bytes) {
            st.available -= bytes;
            co_return BodyLease(state_, bytes);
        }
        st.queue.push_back(waiter);
    }
    // Leaves the queue (or hands a grant that came too late back) however the wait ends.
    struct Leave {
        std::shared_ptr<BodyLease::State> st;
        std::shared_ptr<Waiter> w;
        bool keep = false;
        ~Leave() {
            if (keep) return;
            bool give = false;
            {
                std::lock_guard lock(st->mu);
                if (w->granted) give = true;
                else std::erase(st->queue, w);
            }
            // A grant that came too late goes back; a waiter that left the head may unblock others.
            st->give_back(give ? w->bytes : 0);
        }
    } leave{state_, waiter};
    co_await waiter->channel.async_receive(asio::use_awaitable);
    leave.keep = true;
    co_return BodyLease(state_, bytes);
}

BodyBudget& body_budget() {
    static BodyBudget budget(64ull << 20, 256ull << 10);
    return budget;
}

}  // namespace zd::http
