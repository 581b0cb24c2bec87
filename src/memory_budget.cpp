#include "memory_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "dispose.hpp"
#include "log.hpp"

namespace zd {

namespace asio = boost::asio;

namespace {

// Bytes held from every budget of the process: memory is handed back to the system only while
// none is held (a trim contends with whoever allocates meanwhile).
std::atomic<std::uint64_t> g_held{0};

// How long work larger than the budget waits for frees under way before it makes its room (a
// tree of a few hundred megabytes takes a good part of a second to free on a busy machine).
constexpr std::chrono::milliseconds kFreesWait{2000};

using Pool = Charge::Pool;

struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::uint64_t want, std::uint64_t excess, std::uint64_t least = 0)
        : channel(ex, 1), want(want), excess(excess), least(least) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    const std::uint64_t want;    // of the total; of the streams' share: at most
    const std::uint64_t excess;  // asked for beyond the total
    const std::uint64_t least;   // of the streams' share: at least
    bool granted = false;        // under the state's lock
    Pool pool = Pool::Total;     // granted from
    std::uint64_t got = 0;       // granted, under the state's lock
    bool ended = false;          // by the stop (cancel_waiting), under the state's lock
};

using WaiterRef = std::shared_ptr<Waiter>;

std::shared_ptr<spdlog::logger> trim_log();

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

struct BudgetState {
    explicit BudgetState(MemoryBudgetOptions o)
        : opt(o), available(o.total), slice_available(o.slice), streams_available(o.streams) {}

    const MemoryBudgetOptions opt;
    mutable std::mutex mu;
    std::uint64_t available;
    std::uint64_t slice_available;
    std::uint64_t streams_available;
    std::uint64_t streams_peak = 0;
    std::uint64_t largest_piece = 0;
    // Waiters for the streams' share, first come first served.
    std::deque<WaiterRef> pieces;
    std::uint64_t largest = 0;
    // What the charges held now asked for, beyond the total included, and the most at once.
    std::uint64_t held = 0;
    std::uint64_t peak_held = 0;
    std::size_t waiting = 0;
    // Clients with waiters, in turn; each client's waiters in order.
    struct Queue {
        std::string client;
        std::deque<WaiterRef> waiters;
    };
    std::list<Queue> turns;

    bool small(const Waiter& w) const { return w.want <= opt.small && w.want <= opt.slice; }

    // Grants the front waiter of `q`, whose client goes to the back of the turn. Returns where the
    // client now stands (the end when it has nobody waiting any more).
    std::list<Queue>::iterator grant_front_locked(std::list<Queue>::iterator q, bool slice, std::vector<WaiterRef>& woken) {
        WaiterRef w = std::move(q->waiters.front());
        q->waiters.pop_front();
        (slice ? slice_available : available) -= w->want;
        hold_locked(w->want + w->excess);
        w->granted = true;
        w->pool = slice ? Pool::Slice : Pool::Total;
        w->got = w->want;
        --waiting;
        woken.push_back(std::move(w));
        if (q->waiters.empty()) {
            turns.erase(q);
            return turns.end();
        }
        turns.splice(turns.end(), turns, q);
        return q;
    }

    // Grants from the front of the turn while the front fits the budget. Nobody is served from it
    // past a waiter that does not fit yet, so a large charge is never starved.
    bool grant_budget_locked(std::vector<WaiterRef>& woken) {
        bool any = false;
        while (!turns.empty() && turns.front().waiters.front()->want <= available) {
            grant_front_locked(turns.begin(), false, woken);
            any = true;
        }
        return any;
    }

    // Then the slice: the small charges among the fronts, in turn, while the first of them fits.
    // Nobody takes the slice past a small charge that does not fit it yet.
    bool grant_slice_locked(std::vector<WaiterRef>& woken) {
        bool any = false;
        for (auto q = turns.begin(); q != turns.end();) {
            const Waiter& w = *q->waiters.front();
            if (!small(w)) {
                ++q;
                continue;
            }
            if (w.want > slice_available) break;
            const auto next = std::next(q);
            const auto moved = grant_front_locked(q, true, woken);
            // A client served last stands at the end now: its next waiter comes after the others.
            q = next == turns.end() ? moved : next;
            any = true;
        }
        return any;
    }

    // Until nothing more fits: a grant from the slice moves its client back, which may bring a
    // waiter that fits the budget to the front, and the reverse.
    std::vector<WaiterRef> grant_locked() {
        std::vector<WaiterRef> woken;
        for (bool more = true; more;) {
            const bool from_budget = grant_budget_locked(woken);
            const bool from_slice = grant_slice_locked(woken);
            more = from_budget || from_slice;
        }
        return woken;
    }

    // What a piece gets of the share now: as much of `most` as is free, and nothing when that is
    // below its least (or below the whole share, when that is smaller than its least).
    std::uint64_t piece_fits_locked(std::uint64_t least, std::uint64_t most) const {
        if (streams_available < std::min(least, opt.streams) || streams_available == 0) return 0;
        return std::min(most, streams_available);
    }

    void take_piece_locked(std::uint64_t bytes) {
        streams_available -= bytes;
        streams_peak = std::max(streams_peak, opt.streams - streams_available);
        largest_piece = std::max(largest_piece, bytes);
    }

    // Grants the waiters for pieces in order while the first fits.
    std::vector<WaiterRef> grant_pieces_locked() {
        std::vector<WaiterRef> woken;
        while (!pieces.empty()) {
            const WaiterRef& w = pieces.front();
            const std::uint64_t got = piece_fits_locked(w->least, w->want);
            if (!got) break;
            take_piece_locked(got);
            w->granted = true;
            w->pool = Pool::Streams;
            w->got = got;
            woken.push_back(w);
            pieces.pop_front();
        }
        return woken;
    }

    void hold_locked(std::uint64_t bytes) {
        held += bytes;
        peak_held = std::max(peak_held, held);
    }

    void remove_locked(const WaiterRef& w) {
        if (auto found = std::find(pieces.begin(), pieces.end(), w); found != pieces.end()) {
            pieces.erase(found);
            return;
        }
        for (auto it = turns.begin(); it != turns.end(); ++it) {
            auto found = std::find(it->waiters.begin(), it->waiters.end(), w);
            if (found == it->waiters.end()) continue;
            it->waiters.erase(found);
            --waiting;
            if (it->waiters.empty()) turns.erase(it);
            return;
        }
    }

    // Each woken waiter makes the room its excess needs itself (room_for), before its work starts.
    void wake(const std::vector<WaiterRef>& woken) const {
        for (const auto& w : woken) w->channel.try_send(boost::system::error_code{});
    }

    // Work larger than the budget is granted: the caches make room for its excess, and what they
    // let go goes back to the system at once, before the work builds beside it in another arena
    // (on the blocking pool, see room_for: not deferred by the gap between two trims).
    // Frees handed over just before (cache entries let go, documents whose last reader left) are
    // waited for first: memory freed after the trim would stay resident beside the work.
    // The cache entry the work reuses (Kept) is held by the cache and paid for by the charge at
    // once: as much of the excess is room the work already has. Work whose excess fits in it takes
    // nothing from the caches, so neither lets anything go nor waits for anyone's frees.
    void make_room(std::uint64_t excess, const Kept& kept) const {
        if (!opt.make_room) return;
        const std::uint64_t own =
            kept.key.empty() || !opt.kept_bytes ? 0 : std::min(kept.bytes, opt.kept_bytes(kept.key));
        const double mib = static_cast<double>(excess) / (1 << 20);
        if (excess <= own) {
            trim_log()->debug("room for work {:.1f} MiB beyond the budget: within the cached entry it reuses", mib);
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        wait_for_frees(kFreesWait);
        const auto waited = std::chrono::steady_clock::now();
        opt.make_room(excess - own, kept.key);
        trim_memory_now();
        trim_log()->debug("room for work {:.1f} MiB beyond the budget ({:.1f} MiB of it in the entry it reuses): "
                          "{:.1f} ms waiting for frees, {:.1f} ms making it",
                          mib, static_cast<double>(own) / (1 << 20), ms(waited - started),
                          ms(std::chrono::steady_clock::now() - waited));
    }

    // `asked`: what the charge given back asked for (its part of `held`).
    void give_back(std::uint64_t taken, Pool pool, std::uint64_t bytes, std::uint64_t asked) {
        if (pool == Pool::Streams) {
            // The streams' pieces are no work: neither counted as held nor trimmed after.
            std::vector<WaiterRef> woken;
            {
                std::lock_guard lock(mu);
                streams_available += taken;
                woken = grant_pieces_locked();
            }
            wake(woken);
            return;
        }
        const bool slice = pool == Pool::Slice;
        std::vector<WaiterRef> woken;
        std::uint64_t granted = 0;
        {
            std::lock_guard lock(mu);
            (slice ? slice_available : available) += taken;
            held -= std::min(held, asked);
            woken = grant_locked();
            for (const auto& w : woken) granted += w->want;
            // Counted under the lock, so that a grant never shows the budget idle in between.
            g_held.fetch_add(granted);
            g_held.fetch_sub(taken);
        }
        wake(woken);
        // What the work built is free now; the allocator keeps it unless told to hand it back.
        // Work of half the budget and more (together since the last trim) goes back at once:
        // each arena keeps the high-water mark of what was built in it, so large work that
        // lands on several threads in turn would otherwise hold its size several times over.
        trim_after_work(bytes, opt.total / 2);
    }
};

namespace {
// The caches may let go of hundreds of megabytes of trees for work larger than the budget: freed
// on the blocking pool, not on the event loop the work was asked from (its other connections
// would wait), and the work starts once they are gone.
asio::awaitable<void> room_for(std::shared_ptr<BudgetState> st, std::uint64_t excess, std::string kept_key,
                               std::uint64_t kept_bytes) {
    auto room = [st = std::move(st), excess, kept = Kept{std::move(kept_key), kept_bytes}] { st->make_room(excess, kept); };
    co_await run_blocking(std::move(room));
}
}  // namespace

Charge::Charge(Charge&& o) noexcept
    : state_(std::move(o.state_)), taken_(o.taken_), bytes_(o.bytes_), pool_(o.pool_) {
    o.taken_ = 0;
    o.bytes_ = 0;
}

Charge& Charge::operator=(Charge&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        taken_ = o.taken_;
        bytes_ = o.bytes_;
        pool_ = o.pool_;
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
    const std::uint64_t bytes = bytes_;
    taken_ = 0;
    bytes_ = 0;
    st->give_back(taken, pool_, bytes, bytes);
}

void Charge::lower(std::uint64_t bytes) noexcept {
    if (bytes >= bytes_) return;
    if (!state_) {
        bytes_ = bytes;
        return;
    }
    if (pool_ != Pool::Streams && bytes < state_->opt.floor) {
        release();
        bytes_ = bytes;
        return;
    }
    // Of the pool it keeps the bytes, up to the total a charge larger than it took.
    const std::uint64_t keep = std::min(taken_, bytes);
    const std::uint64_t freed = bytes_ - bytes;
    const std::uint64_t given = taken_ - keep;
    taken_ = keep;
    bytes_ = bytes;
    state_->give_back(given, pool_, freed, freed);
}

namespace {
// Waits for `w`'s grant. Leaves the queue when the wait ends without one (cancelled, or the task
// destroyed), and gives a grant back that came too late to be taken; throws WaitEndedByStop for a
// wait the stop ended.
asio::awaitable<void> wait_for_grant(const std::shared_ptr<BudgetState>& st, const WaiterRef& w) {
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
            st->give_back(late ? w->got : 0, w->pool, 0, late ? w->want + w->excess : 0);
        }
    } leave{st, w};
    auto [ec] = co_await w->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        bool ended = false;
        {
            std::lock_guard lock(st->mu);
            ended = w->ended;
        }
        if (ended) throw WaitEndedByStop();
        throw boost::system::system_error(ec);
    }
    leave.taken = true;
}
}  // namespace

MemoryBudget::MemoryBudget() : MemoryBudget(MemoryBudgetOptions{}) {}

MemoryBudget::MemoryBudget(MemoryBudgetOptions options) : state_(std::make_shared<BudgetState>(options)) {}

asio::awaitable<Charge> MemoryBudget::acquire(std::uint64_t bytes, std::string client, std::string kept_key,
                                              std::uint64_t kept_bytes) const {
    Charge out;
    out.bytes_ = bytes;
    if (bytes < state_->opt.floor) co_return out;
    const std::uint64_t want = std::min(bytes, state_->opt.total);
    const auto executor = co_await asio::this_coro::executor;
    WaiterRef w;
    std::vector<WaiterRef> woken;
    bool granted_now = false;
    {
        std::lock_guard lock(state_->mu);
        state_->largest = std::max(state_->largest, bytes);
        // Nobody waits and it fits: taken at once.
        if (state_->turns.empty() && want <= state_->available) {
            state_->available -= want;
            state_->hold_locked(bytes);
            g_held.fetch_add(want);
            out.state_ = state_;
            out.taken_ = want;
            granted_now = true;
        } else {
            w = std::make_shared<Waiter>(executor, want, bytes - want);
            auto q = std::find_if(state_->turns.begin(), state_->turns.end(),
                                  [&](const BudgetState::Queue& e) { return e.client == client && !client.empty(); });
            if (q == state_->turns.end()) q = state_->turns.insert(state_->turns.end(), BudgetState::Queue{client, {}});
            q->waiters.push_back(w);
            ++state_->waiting;
            // Whatever fits now is granted: a small charge may find room in the slice at once.
            woken = state_->grant_locked();
            for (const auto& g : woken) g_held.fetch_add(g->want);
            if (w->granted) {
                std::erase(woken, w);
                out.state_ = state_;
                out.taken_ = want;
                out.pool_ = w->pool;
                granted_now = true;
            }
        }
    }
    state_->wake(woken);
    if (granted_now) {
        if (bytes > want) co_await room_for(state_, bytes - want, std::move(kept_key), kept_bytes);
        co_return out;
    }
    co_await wait_for_grant(state_, w);
    out.state_ = state_;
    out.taken_ = want;
    out.pool_ = w->pool;
    if (w->excess) co_await room_for(state_, w->excess, std::move(kept_key), kept_bytes);
    co_return out;
}

asio::awaitable<Charge> MemoryBudget::piece(std::uint64_t least, std::uint64_t most) const {
    most = std::max(most, least);
    Charge out = try_piece(least, most);
    if (out.bytes()) co_return out;
    const auto executor = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(executor, most, 0, least);
    std::vector<WaiterRef> woken;
    bool granted_now = false;
    {
        std::lock_guard lock(state_->mu);
        state_->pieces.push_back(w);
        // The share may have come free since the try.
        woken = state_->grant_pieces_locked();
        granted_now = w->granted;
        if (granted_now) std::erase(woken, w);
    }
    state_->wake(woken);
    if (!granted_now) co_await wait_for_grant(state_, w);
    out.state_ = state_;
    out.taken_ = w->got;
    out.bytes_ = w->got;
    out.pool_ = Pool::Streams;
    co_return out;
}

Charge MemoryBudget::try_piece(std::uint64_t least, std::uint64_t most) const {
    Charge out;
    if (state_->opt.streams == 0) {
        out.bytes_ = std::max(most, least);
        return out;
    }
    std::lock_guard lock(state_->mu);
    if (!state_->pieces.empty()) return out;
    const std::uint64_t got = state_->piece_fits_locked(least, std::max(most, least));
    if (!got) return out;
    state_->take_piece_locked(got);
    out.state_ = state_;
    out.taken_ = got;
    out.bytes_ = got;
    out.pool_ = Pool::Streams;
    return out;
}

std::size_t MemoryBudget::cancel_waiting() const {
    std::vector<WaiterRef> ended;
    {
        std::lock_guard lock(state_->mu);
        for (auto& q : state_->turns)
            for (auto& w : q.waiters) {
                w->ended = true;
                ended.push_back(w);
            }
        state_->turns.clear();
        state_->waiting = 0;
        for (auto& w : state_->pieces) {
            w->ended = true;
            ended.push_back(w);
        }
        state_->pieces.clear();
    }
    for (auto& w : ended) w->channel.try_send(asio::error::operation_aborted);
    return ended.size();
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

std::uint64_t MemoryBudget::slice_available() const {
    std::lock_guard lock(state_->mu);
    return state_->slice_available;
}

std::uint64_t MemoryBudget::streams() const noexcept { return state_->opt.streams; }

std::uint64_t MemoryBudget::streams_available() const {
    std::lock_guard lock(state_->mu);
    return state_->streams_available;
}

std::size_t MemoryBudget::streams_waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->pieces.size();
}

std::uint64_t MemoryBudget::streams_peak() const {
    std::lock_guard lock(state_->mu);
    return state_->streams_peak;
}

std::uint64_t MemoryBudget::largest_piece() const {
    std::lock_guard lock(state_->mu);
    return state_->largest_piece;
}

std::uint64_t MemoryBudget::peak_held() const {
    std::lock_guard lock(state_->mu);
    return state_->peak_held;
}

std::uint64_t MemoryBudget::largest() const {
    std::lock_guard lock(state_->mu);
    return state_->largest;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Small frees (a connection, a cache entry) go back to the system once the server is quiet: no
// work charged and no request begun for this long. A trim walks the allocator's free lists
// holding each arena's lock in turn, so a thread that allocates meanwhile waits for it; the
// memory of small frees is used again soon anyway.
constexpr std::chrono::milliseconds kQuiet{1000};
// ...but a server that is never quiet (steady traffic) still trims this long after the first ask.
constexpr std::chrono::milliseconds kLatest{4000};
// Two trims are at least this far apart, so that a stream of large work does not trim
// continuously.
constexpr std::chrono::milliseconds kGap{200};

using Clock = std::chrono::steady_clock;

constexpr std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

std::int64_t now_ns() { return ns(Clock::now().time_since_epoch()); }

std::atomic<std::int64_t> g_last_request{0};

struct Trimmer {
    std::mutex mu;
    bool running = false;                  // a trim is queued or under way on the blocking pool
    std::int64_t asked_at = 0;             // the oldest small free not trimmed yet (0: none)
    std::uint64_t freed = 0;               // bytes of work handed back since the last trim began
    std::uint64_t prompt = ~std::uint64_t{0};  // `freed` that trims without waiting for quiet
    std::int64_t last_end = 0;             // when the last trim ended
    std::int64_t armed = 0;                // when the earliest timer fires (0: none)
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> spent_ns{0};
    std::atomic<std::uint64_t> longest_ns{0};
};

// Never destroyed, as what trims: the blocking pool's tasks free and trim until the process ends.
Trimmer& trimmer() {
    static Trimmer* const t = new Trimmer;
    return *t;
}

std::shared_ptr<spdlog::logger> trim_log() {
    static const auto* const l = new std::shared_ptr<spdlog::logger>(log::get("zd_revev::memory"));
    return *l;
}

void consider_locked(Trimmer& t, std::int64_t now);

void arm_locked(Trimmer& t, std::int64_t now, std::int64_t at) {
    // A timer that fires no later is already on its way.
    if (t.armed && t.armed <= at) return;
    t.armed = at;
    auto timer =
        std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), std::chrono::nanoseconds(at - now));
    timer->async_wait([timer, at](const boost::system::error_code&) {
        Trimmer& t = trimmer();
        std::lock_guard lock(t.mu);
        if (t.armed == at) t.armed = 0;
        consider_locked(t, now_ns());
    });
}

// Runs a trim on the calling thread and records it.
void trim_here(Trimmer& t) {
    const auto started = Clock::now();
    malloc_trim(0);
    const std::int64_t took = ns(Clock::now() - started);
    t.spent_ns.fetch_add(static_cast<std::uint64_t>(took));
    std::uint64_t longest = t.longest_ns.load();
    while (static_cast<std::uint64_t>(took) > longest && !t.longest_ns.compare_exchange_weak(longest, took)) {
    }
    t.done.fetch_add(1);
    trim_log()->debug("memory trimmed in {:.1f} ms", static_cast<double>(took) / 1e6);
}

void trim_now() {
    Trimmer& t = trimmer();
    trim_here(t);
    std::lock_guard lock(t.mu);
    t.running = false;
    t.last_end = now_ns();
    consider_locked(t, t.last_end);
}

// Starts a trim when one is due, else arms a timer for when it may be.
void consider_locked(Trimmer& t, std::int64_t now) {
    if (t.running) return;  // its end looks again
    const bool large = t.freed >= t.prompt;
    if (!large && !t.asked_at) return;
    std::int64_t due = now;
    if (!large) {
        // Quiet once nothing is held and no request began for kQuiet; while work is held, looked
        // at again a little later. Never later than kLatest after the ask.
        const std::int64_t quiet = g_last_request.load(std::memory_order_relaxed) + ns(kQuiet);
        const std::int64_t looked_again = g_held.load() == 0 ? quiet : std::max(quiet, now + ns(kQuiet) / 4);
        due = std::min(looked_again, t.asked_at + ns(kLatest));
    }
    due = std::max(due, t.last_end + ns(kGap));
    if (now < due) {
        arm_locked(t, now, due);
        return;
    }
    t.running = true;
    t.asked_at = 0;
    t.freed = 0;
    t.prompt = ~std::uint64_t{0};
    asio::post(blocking_pool(), trim_now);
}

}  // namespace

void trim_memory_soon() {
    Trimmer& t = trimmer();
    std::lock_guard lock(t.mu);
    const std::int64_t now = now_ns();
    if (!t.asked_at) t.asked_at = now;
    consider_locked(t, now);
}

void trim_after_work(std::uint64_t bytes, std::uint64_t prompt) {
    if (bytes < (std::uint64_t{1} << 20)) return;
    Trimmer& t = trimmer();
    std::lock_guard lock(t.mu);
    const std::int64_t now = now_ns();
    if (!t.asked_at) t.asked_at = now;
    t.freed += bytes;
    t.prompt = std::min(t.prompt, prompt);
    consider_locked(t, now);
}

void trim_memory_now() {
    Trimmer& t = trimmer();
    {
        // What was asked for so far is served by this trim.
        std::lock_guard lock(t.mu);
        t.asked_at = 0;
        t.freed = 0;
        t.prompt = ~std::uint64_t{0};
    }
    trim_here(t);
    std::lock_guard lock(t.mu);
    t.last_end = now_ns();
}

void note_request() { g_last_request.store(now_ns(), std::memory_order_relaxed); }

std::uint64_t memory_trims() { return trimmer().done.load(); }

TrimStats memory_trim_stats() {
    const Trimmer& t = trimmer();
    return TrimStats{t.done.load(), t.spent_ns.load(), t.longest_ns.load()};
}

}  // namespace zd
