#include "memory_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"

namespace zd {

namespace asio = boost::asio;

namespace {

// Bytes held from every budget of the process: memory is handed back to the system only while
// none is held (a trim contends with whoever allocates meanwhile).
std::atomic<std::uint64_t> g_held{0};

void trim_if_idle();

struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::uint64_t want) : channel(ex, 1), want(want) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    const std::uint64_t want;  // of the total
    bool granted = false;      // under the state's lock
};

using WaiterRef = std::shared_ptr<Waiter>;

}  // namespace

struct BudgetState {
    explicit BudgetState(MemoryBudgetOptions o) : opt(o), available(o.total) {}

    const MemoryBudgetOptions opt;
    mutable std::mutex mu;
    std::uint64_t available;
    std::uint64_t largest = 0;
    std::size_t waiting = 0;
    // Clients with waiters, in turn; each client's waiters in order.
    struct Queue {
        std::string client;
        std::deque<WaiterRef> waiters;
    };
    std::list<Queue> turns;

    bool fits_locked(const Waiter& w) const { return w.want <= available; }

    // Grants from the front of the turn while the front fits; the client served goes to the back.
    // Nobody is served past a waiter that does not fit yet, so a large charge is never starved.
    std::vector<WaiterRef> grant_locked() {
        std::vector<WaiterRef> woken;
        while (!turns.empty()) {
            Queue& q = turns.front();
            WaiterRef w = q.waiters.front();
            if (!fits_locked(*w)) break;
            available -= w->want;
            w->granted = true;
            --waiting;
            woken.push_back(std::move(w));
            q.waiters.pop_front();
            if (q.waiters.empty()) turns.pop_front();
            else turns.splice(turns.end(), turns, turns.begin());
        }
        return woken;
    }

    void remove_locked(const WaiterRef& w) {
        for (auto it = turns.begin(); it != turns.end(); ++it) {
            auto found = std::find(it->waiters.begin(), it->waiters.end(), w);
            if (found == it->waiters.end()) continue;
            it->waiters.erase(found);
            --waiting;
            if (it->waiters.empty()) turns.erase(it);
            return;
        }
    }

    void give_back(std::uint64_t taken) {
        std::vector<WaiterRef> woken;
        std::uint64_t granted = 0;
        {
            std::lock_guard lock(mu);
            available += taken;
            woken = grant_locked();
            for (const auto& w : woken) granted += w->want;
            // Counted under the lock, so that a grant never shows the budget idle in between.
            g_held.fetch_add(granted);
            g_held.fetch_sub(taken);
        }
        for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
        // What the work built is free now; the allocator keeps it unless told to hand it back.
        if (taken >= (std::uint64_t{1} << 20)) trim_memory_soon();
        else if (taken > 0) trim_if_idle();
    }
};

Charge::Charge(Charge&& o) noexcept : state_(std::move(o.state_)), taken_(o.taken_), bytes_(o.bytes_) {
    o.taken_ = 0;
    o.bytes_ = 0;
}

Charge& Charge::operator=(Charge&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        taken_ = o.taken_;
        bytes_ = o.bytes_;
        o.taken_ = 0;
        o.bytes_ = 0;
    }
    return *this;
}

Charge::~Charge() { release(); }

void Charge::release() noexcept {
    if (!state_) return;
    auto st = std::move(state_);
    const std::uint64_t taken = taken_;
    taken_ = 0;
    bytes_ = 0;
    st->give_back(taken);
}

MemoryBudget::MemoryBudget() : MemoryBudget(MemoryBudgetOptions{}) {}

MemoryBudget::MemoryBudget(MemoryBudgetOptions options) : state_(std::make_shared<BudgetState>(options)) {}

asio::awaitable<Charge> MemoryBudget::acquire(std::uint64_t bytes, std::string client) const {
    Charge out;
    out.bytes_ = bytes;
    if (bytes < state_->opt.floor) co_return out;
    const std::uint64_t want = std::min(bytes, state_->opt.total);
    const auto executor = co_await asio::this_coro::executor;
    WaiterRef w;
    {
        std::lock_guard lock(state_->mu);
        state_->largest = std::max(state_->largest, bytes);
        // Nobody waits and it fits: taken at once.
        if (state_->turns.empty() && want <= state_->available) {
            state_->available -= want;
            g_held.fetch_add(want);
            out.state_ = state_;
            out.taken_ = want;
            co_return out;
        }
        w = std::make_shared<Waiter>(executor, want);
        auto q = std::find_if(state_->turns.begin(), state_->turns.end(),
                              [&](const BudgetState::Queue& e) { return e.client == client && !client.empty(); });
        if (q == state_->turns.end()) q = state_->turns.insert(state_->turns.end(), BudgetState::Queue{client, {}});
        q->waiters.push_back(w);
        ++state_->waiting;
    }
    // Leaves the queue when the wait ends without a grant (cancelled, or the task destroyed), and
    // gives a grant back that came too late to be taken.
    struct Leave {
        const std::shared_ptr<BudgetState>& st;
        const WaiterRef& w;
        bool taken = false;
        ~Leave() {
            if (taken) return;
            bool late = false;
            {
                std::lock_guard lock(st->mu);
                if (w->granted) late = true;
                else st->remove_locked(w);
            }
            // A waiter leaving may let those behind it go (a late grant was counted as held).
            st->give_back(late ? w->want : 0);
        }
    } leave{state_, w};
    co_await w->channel.async_receive(asio::use_awaitable);
    leave.taken = true;
    out.state_ = state_;
    out.taken_ = want;
    co_return out;
}

void MemoryBudget::cancel_waiting() const {
    std::vector<WaiterRef> ended;
    {
        std::lock_guard lock(state_->mu);
        for (auto& q : state_->turns)
            for (auto& w : q.waiters) ended.push_back(w);
        state_->turns.clear();
        state_->waiting = 0;
    }
    for (auto& w : ended) w->channel.try_send(asio::error::operation_aborted);
}

std::uint64_t MemoryBudget::total() const noexcept { return state_->opt.total; }
std::uint64_t MemoryBudget::floor() const noexcept { return state_->opt.floor; }

std::uint64_t MemoryBudget::available() const {
    std::lock_guard lock(state_->mu);
    return state_->available;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting;
}

std::uint64_t MemoryBudget::largest() const {
    std::lock_guard lock(state_->mu);
    return state_->largest;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Trims are at most this often: under a steady stream of large work a trim after each piece
// would only hand back pages that the next one faults in again.
constexpr std::chrono::milliseconds kTrimEvery{500};

struct Trimmer {
    std::mutex mu;
    bool pending = false;  // a trim is scheduled
    bool wanted = false;   // memory was freed while some was held: trim once none is
    std::chrono::steady_clock::time_point last{};
    std::atomic<std::uint64_t> done{0};
};

Trimmer& trimmer() {
    static Trimmer t;
    return t;
}

void schedule_trim() {
    Trimmer& t = trimmer();
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard lock(t.mu);
        if (t.pending) return;
        t.pending = true;
        due = std::max(std::chrono::steady_clock::now(), t.last + kTrimEvery);
    }
    auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), due);
    timer->async_wait([timer](const boost::system::error_code&) {
        Trimmer& t = trimmer();
        {
            std::lock_guard lock(t.mu);
            t.pending = false;
            // Busy again: the charge that is out brings the trim when it comes back.
            if (g_held.load() != 0) {
                t.wanted = true;
                return;
            }
            t.wanted = false;
            t.last = std::chrono::steady_clock::now();
        }
        malloc_trim(0);
        t.done.fetch_add(1);
    });
}

void trim_if_idle() {
    if (g_held.load() != 0) return;
    Trimmer& t = trimmer();
    {
        std::lock_guard lock(t.mu);
        if (!t.wanted) return;
    }
    schedule_trim();
}

}  // namespace

void trim_memory_soon() {
    if (g_held.load() != 0) {
        Trimmer& t = trimmer();
        std::lock_guard lock(t.mu);
        t.wanted = true;
        return;
    }
    schedule_trim();
}

std::uint64_t memory_trims() { return trimmer().done.load(); }

}  // namespace zd
