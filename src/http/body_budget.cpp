#include "http/body_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"

namespace zd::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Trims are at most this often. Under a steady stream of large bodies or answers a trim after
// each one would only hand back pages that the next one faults in again (and every fault and
// release contends on the process's memory map); a trim now and then still returns what a burst
// left behind.
constexpr std::chrono::milliseconds kTrimEvery{500};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

struct BudgetHolder {
    std::shared_ptr<BudgetState> st;
    std::string client;
    // Under the state's lock.
    std::uint64_t held = 0;  // own bytes
    std::uint64_t need = 0;  // the most it may come to hold
    std::vector<SharedText> shared;
    bool counted = false;  // among the holders (holds own bytes or shared texts)
    bool in_transfer = false;
    bool preempted = false;
    std::function<void()> cancel;
    // Last progress of the open transfer; written by the connection without the lock.
    std::atomic<std::int64_t> progress{0};
    std::atomic<bool> was_preempted{false};
};

namespace {

struct Waiter {
    Waiter(const asio::any_io_executor& ex, BudgetHolder* h) : channel(ex, 1), holder(h) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    BudgetHolder* holder;
    std::uint64_t to = 0;            // own bytes once granted
    std::vector<SharedText> shared;  // texts referenced once granted
    bool granted = false;
    bool share_blocked = false;  // last refused for its client's share alone
};

struct SharedEntry {
    std::uint64_t bytes = 0;
    std::uint64_t refs = 0;
    std::unordered_map<std::string, std::uint64_t> client_refs;
};

struct ClientUse {
    std::uint64_t bytes = 0;
    std::uint64_t leases = 0;
};

}  // namespace

struct BudgetState : std::enable_shared_from_this<BudgetState> {
    BudgetOptions opt;
    mutable std::mutex mu;
    std::uint64_t available = 0;
    std::unordered_set<BudgetHolder*> holders;
    std::unordered_map<std::string, ClientUse> clients;
    std::unordered_map<const void*, SharedEntry> shared;
    std::deque<std::shared_ptr<Waiter>> queue;
    std::atomic<bool> trim_pending{false};
    std::atomic<std::uint64_t> trims{0};
    std::atomic<std::uint64_t> returns{0};
    std::atomic<std::uint64_t> preemptions{0};
    Clock::time_point last_trim{};

    std::uint64_t share() const { return opt.client_share ? opt.client_share : std::max<std::uint64_t>(opt.total / 2, 1); }

    // What granting `w` costs the budget and its client (negative: it gives bytes back).
    struct Cost {
        std::int64_t global = 0;
        std::int64_t client = 0;
    };
    Cost cost_locked(const Waiter& w) const {
        const BudgetHolder& h = *w.holder;
        Cost c;
        c.global = static_cast<std::int64_t>(w.to) - static_cast<std::int64_t>(h.held);
        c.client = c.global;
        for (const auto& s : w.shared) {
            if (std::any_of(h.shared.begin(), h.shared.end(), [&](const SharedText& t) { return t.key == s.key; }))
                continue;
            auto it = shared.find(s.key);
            if (it == shared.end()) {
                c.global += static_cast<std::int64_t>(s.bytes);
                c.client += static_cast<std::int64_t>(s.bytes);
            } else if (!h.client.empty()) {
                auto cr = it->second.client_refs.find(h.client);
                if (cr == it->second.client_refs.end() || cr->second == 0)
                    c.client += static_cast<std::int64_t>(it->second.bytes);
            }
        }
        return c;
    }

    // Every holder can still finish, one after the other, once `w` is granted: within the whole
    // budget, and within each client's share for all but the client's last lease (which may grow
    // alone). A grant that only gives bytes back never makes this worse.
    bool safe_locked(const Waiter& w, const Cost& cost) const {
        if (cost.global <= 0 && cost.client <= 0) return true;
        const BudgetHolder* self = w.holder;
        using Rest = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // remaining need, own bytes
        Rest all, mine;
        all.reserve(holders.size() + 1);
        for (const BudgetHolder* h : holders) {
            if (h == self) continue;
            all.emplace_back(h->need > h->held ? h->need - h->held : 0, h->held);
            if (!self->client.empty() && h->client == self->client) mine.push_back(all.back());
        }
        const std::uint64_t need = std::max(self->need, w.to);
        all.emplace_back(need - w.to, w.to);
        mine.push_back(all.back());
        auto finishes = [](Rest rest, std::int64_t avail, bool last_alone) {
            std::sort(rest.begin(), rest.end());
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (last_alone && i + 1 == rest.size()) return true;
                if (static_cast<std::int64_t>(rest[i].first) > avail) return false;
                avail += static_cast<std::int64_t>(rest[i].second);
            }
            return true;
        };
        if (!finishes(std::move(all), static_cast<std::int64_t>(available) - cost.global, false)) return false;
        if (self->client.empty()) return true;
        auto it = clients.find(self->client);
        const std::int64_t used = (it == clients.end() ? 0 : static_cast<std::int64_t>(it->second.bytes)) + cost.client;
        return finishes(std::move(mine), static_cast<std::int64_t>(share()) - used, true);
    }

    bool fair_locked(const Waiter& w, std::int64_t client_cost) const {
        const BudgetHolder& h = *w.holder;
        if (h.client.empty() || client_cost <= 0) return true;
        auto it = clients.find(h.client);
        if (it == clients.end()) return true;
        const ClientUse& use = it->second;
        // A client's only lease may be as large as the budget (one large push); more leases share.
        if (use.leases == 0 || (use.leases == 1 && h.counted)) return true;
        return use.bytes + static_cast<std::uint64_t>(client_cost) <= share();
    }

    void account_locked(BudgetHolder& h, std::int64_t own_delta, std::int64_t client_delta) {
        available = static_cast<std::uint64_t>(static_cast<std::int64_t>(available) - own_delta);
        const bool holds = h.held > 0 || !h.shared.empty();
        if (!h.client.empty()) {
            ClientUse& use = clients[h.client];
            use.bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(use.bytes) + client_delta);
            if (holds && !h.counted) ++use.leases;
            if (!holds && h.counted) --use.leases;
            if (use.leases == 0 && use.bytes == 0) clients.erase(h.client);
        }
        if (holds && !h.counted) holders.insert(&h);
        if (!holds && h.counted) holders.erase(&h);
        h.counted = holds;
    }

    // Sets the holder to `to` own bytes and adds the shared texts; called with the lock held.
    void apply_locked(BudgetHolder& h, std::uint64_t to, const std::vector<SharedText>& texts) {
        std::int64_t global = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(h.held);
        std::int64_t client = global;
        h.held = to;
        for (const auto& s : texts) {
            if (std::any_of(h.shared.begin(), h.shared.end(), [&](const SharedText& t) { return t.key == s.key; }))
                continue;
            auto [it, fresh] = shared.try_emplace(s.key);
            SharedEntry& e = it->second;
            if (fresh) {
                e.bytes = s.bytes;
                global += static_cast<std::int64_t>(s.bytes);
            }
            ++e.refs;
            if (!h.client.empty() && e.client_refs[h.client]++ == 0) client += static_cast<std::int64_t>(e.bytes);
            h.shared.push_back(SharedText{s.key, e.bytes});
        }
        h.need = std::max(h.need, h.held);
        account_locked(h, global, client);
    }

    // Gives back everything the holder holds; called with the lock held.
    void drop_locked(BudgetHolder& h) {
        std::int64_t global = -static_cast<std::int64_t>(h.held);
        std::int64_t client = global;
        h.held = 0;
        for (const auto& s : h.shared) {
            auto it = shared.find(s.key);
            if (it == shared.end()) continue;
            SharedEntry& e = it->second;
            if (!h.client.empty()) {
                auto cr = e.client_refs.find(h.client);
                if (cr != e.client_refs.end() && --cr->second == 0) {
                    e.client_refs.erase(cr);
                    client -= static_cast<std::int64_t>(e.bytes);
                }
            }
            if (--e.refs == 0) {
                global -= static_cast<std::int64_t>(e.bytes);
                shared.erase(it);
            }
        }
        h.shared.clear();
        account_locked(h, global, client);
    }

    // Grants `w` if it fits, keeps to its client's share and leaves every holder able to finish;
    // otherwise records whether its client's share alone held it back.
    bool try_grant_locked(Waiter& w) {
        const Cost c = cost_locked(w);
        const bool fits = c.global <= 0 || static_cast<std::uint64_t>(c.global) <= available;
        const bool fair = fair_locked(w, c.client);
        if (fits && fair && safe_locked(w, c)) {
            apply_locked(*w.holder, w.to, w.shared);
            w.granted = true;
            return true;
        }
        w.share_blocked = fits && !fair;
        return false;
    }

    // Grants waiters while they can be: new leases in order within each client, a client's waiter
    // that cannot be granted yet holding back only that client's later new leases. A lease that
    // already holds bytes is never held back behind another: the safety check may need it to grow
    // first, and waiting behind its own client's waiter would then never end. Returns those to wake.
    std::vector<std::shared_ptr<Waiter>> grant_locked() {
        std::vector<std::shared_ptr<Waiter>> woken;
        std::unordered_set<std::string> blocked;
        bool anonymous_blocked = false;
        for (auto it = queue.begin(); it != queue.end();) {
            Waiter& w = **it;
            const std::string& client = w.holder->client;
            if (!w.holder->counted && (client.empty() ? anonymous_blocked : blocked.contains(client))) {
                w.share_blocked = true;  // behind its own client's waiter
                ++it;
                continue;
            }
            if (try_grant_locked(w)) {
                woken.push_back(*it);
                it = queue.erase(it);
                continue;
            }
            if (client.empty()) anonymous_blocked = true;
            else blocked.insert(client);
            ++it;
        }
        return woken;
    }

    void wake(std::vector<std::shared_ptr<Waiter>>& woken) {
        for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
    }

    // After bytes came back: wakes whoever fits now, and trims once nothing is held.
    void after_return(bool gave_bytes) {
        std::vector<std::shared_ptr<Waiter>> woken;
        bool idle = false;
        {
            std::lock_guard lock(mu);
            woken = grant_locked();
            idle = available == opt.total;
        }
        wake(woken);
        if (!gave_bytes) return;
        returns.fetch_add(1);
        // Large bodies and what was decoded from them leave free memory inside the allocator's
        // arenas; once none is held any more it is handed back to the system, off the I/O threads.
        if (idle && !trim_pending.exchange(true)) schedule_trim();
    }

    void release(BudgetHolder& h) {
        bool gave = false;
        {
            std::lock_guard lock(mu);
            gave = h.held > 0 || !h.shared.empty();
            h.in_transfer = false;
            h.cancel = nullptr;
            drop_locked(h);
        }
        after_return(gave);
    }

    // Ends the stalled transfers of other clients that keep `w` waiting.
    void preempt_for(const Waiter& w) {
        std::vector<std::function<void()>> ends;
        {
            std::lock_guard lock(mu);
            if (w.granted || w.share_blocked) return;
            const std::int64_t now = now_ns();
            const std::int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(opt.stalled_after).count();
            for (BudgetHolder* h : holders) {
                if (!h->in_transfer || h->preempted || !h->cancel) continue;
                if (!w.holder->client.empty() && h->client == w.holder->client) continue;
                if (now - h->progress.load(std::memory_order_relaxed) < stall) continue;
                h->preempted = true;
                h->was_preempted = true;
                ends.push_back(std::move(h->cancel));
                h->cancel = nullptr;
            }
        }
        for (auto& end : ends) {
            preemptions.fetch_add(1);
            end();
        }
    }

    // Waits until `w` (queued or granted already) is granted; leaves the queue however it ends.
    asio::awaitable<void> wait(std::shared_ptr<Waiter> w) {
        struct Leave {
            std::shared_ptr<BudgetState> st;
            std::shared_ptr<Waiter> w;
            ~Leave() {
                bool was_queued = false;
                {
                    std::lock_guard lock(st->mu);
                    if (!w->granted) {
                        was_queued = true;
                        std::erase(st->queue, w);
                    }
                }
                // A waiter that left may unblock those behind it.
                if (was_queued) st->after_return(false);
            }
        } leave{shared_from_this(), w};
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (w->granted) co_return;
            }
            timer.expires_after(opt.preempt_after);
            auto r = co_await (w->channel.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
            if (r.index() == 0) co_return;
            preempt_for(*w);
        }
    }

    // Queues `w` unless it is granted at once (only when nobody of its client waits before it).
    bool enqueue(const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(mu);
        const std::string& client = w->holder->client;
        const bool own_ahead = !w->holder->counted &&
                               std::any_of(queue.begin(), queue.end(), [&](const auto& q) { return q->holder->client == client; });
        w->share_blocked = own_ahead;
        if (!own_ahead && try_grant_locked(*w)) return false;
        queue.push_back(w);
        return true;
    }

    std::shared_ptr<BudgetHolder> new_holder(std::string client, std::uint64_t need) {
        auto h = std::make_shared<BudgetHolder>();
        h->st = shared_from_this();
        h->client = std::move(client);
        h->need = need;
        return h;
    }

    void schedule_trim() {
        Clock::time_point due;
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
            idle = available == opt.total;
            if (idle) last_trim = Clock::now();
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
        holder_ = std::move(o.holder_);
    }
    return *this;
}

BodyLease::~BodyLease() { release(); }

void BodyLease::release() {
    if (!holder_) return;
    auto h = std::move(holder_);
    h->st->release(*h);
}

std::uint64_t BodyLease::bytes() const {
    if (!holder_) return 0;
    std::lock_guard lock(holder_->st->mu);
    std::uint64_t n = holder_->held;
    for (const auto& s : holder_->shared) n += s.bytes;
    return n;
}

std::uint64_t BodyLease::shared_bytes() const {
    if (!holder_) return 0;
    std::lock_guard lock(holder_->st->mu);
    std::uint64_t n = 0;
    for (const auto& s : holder_->shared) n += s.bytes;
    return n;
}

void BodyLease::transfer_open(std::function<void()> cancel) const {
    if (!holder_) return;
    std::lock_guard lock(holder_->st->mu);
    if (holder_->preempted) return;
    holder_->progress.store(now_ns(), std::memory_order_relaxed);
    holder_->cancel = std::move(cancel);
    holder_->in_transfer = true;
}

void BodyLease::transfer_progress() const {
    if (holder_) holder_->progress.store(now_ns(), std::memory_order_relaxed);
}

void BodyLease::transfer_close() const {
    if (!holder_) return;
    std::lock_guard lock(holder_->st->mu);
    holder_->in_transfer = false;
    holder_->cancel = nullptr;
}

bool BodyLease::preempted() const { return holder_ && holder_->was_preempted.load(); }

BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t floor) : BodyBudget(BudgetOptions{.total = total, .floor = floor}) {}

BodyBudget::BodyBudget(BudgetOptions options) : state_(std::make_shared<BudgetState>()) {
    state_->opt = options;
    state_->opt.total = std::max<std::uint64_t>(options.total, 1);
    state_->available = state_->opt.total;
}

bool BodyBudget::exempt(std::uint64_t bytes) const { return bytes < state_->opt.floor; }

std::uint64_t BodyBudget::floor() const { return state_->opt.floor; }

std::uint64_t BodyBudget::total() const { return state_->opt.total; }

std::uint64_t BodyBudget::available() const {
    std::lock_guard lock(state_->mu);
    return state_->available;
}

std::uint64_t BodyBudget::client_bytes(std::string_view client) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->clients.find(std::string(client));
    return it == state_->clients.end() ? 0 : it->second.bytes;
}

std::uint64_t BodyBudget::trims() const { return state_->trims.load(); }

std::uint64_t BodyBudget::preemptions() const { return state_->preemptions.load(); }

asio::awaitable<BodyLease> BodyBudget::acquire(std::uint64_t bytes, std::string client) {
    bytes = std::min(bytes, state_->opt.total);
    BodyLease lease;
    if (bytes == 0) co_return lease;
    lease.holder_ = state_->new_holder(std::move(client), bytes);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, lease.holder_.get());
    waiter->to = bytes;
    if (state_->enqueue(waiter)) co_await state_->wait(waiter);
    co_return lease;
}

asio::awaitable<void> BodyBudget::grow(BodyLease& lease, std::uint64_t to, std::uint64_t need, std::string client) {
    const std::uint64_t total = state_->opt.total;
    to = std::min(to, total);
    if (!lease.holder_) {
        if (to == 0) co_return;
        lease.holder_ = state_->new_holder(std::move(client), std::clamp(need, to, total));
    }
    BudgetHolder& h = *lease.holder_;
    {
        std::lock_guard lock(state_->mu);
        to = std::min(to, std::max(h.need, h.held));
        if (to <= h.held) co_return;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, &h);
    waiter->to = to;
    // The lease object stays where it is while this waits, so the holder does too.
    auto keep = lease.holder_;
    if (state_->enqueue(waiter)) co_await state_->wait(waiter);
}

asio::awaitable<void> BodyBudget::settle(BodyLease& into, BodyLease& from, std::uint64_t own,
                                          std::vector<SharedText> shared, std::string client) {
    std::uint64_t texts = 0;
    for (const auto& s : shared) texts += s.bytes;
    if (exempt(own + texts)) {
        // Nothing worth counting: whatever was held for building it goes back.
        into = BodyLease{};
        from = BodyLease{};
        co_return;
    }
    own = std::min(own, state_->opt.total);
    if (!into.holder_) {
        into.holder_ = std::move(from.holder_);
    } else if (from.holder_) {
        // One holder takes over what the other held, without the bytes passing through the pool.
        auto other = std::move(from.holder_);
        std::lock_guard lock(state_->mu);
        BudgetHolder& a = *into.holder_;
        BudgetHolder& b = *other;
        const std::uint64_t moved = b.held;
        b.held = 0;
        state_->account_locked(b, -static_cast<std::int64_t>(moved), a.client == b.client ? 0 : -static_cast<std::int64_t>(moved));
        a.held += moved;
        a.need = std::max(a.need + moved, a.held);
        state_->account_locked(a, static_cast<std::int64_t>(moved), a.client == b.client ? 0 : static_cast<std::int64_t>(moved));
        // `other` still references its shared texts (none for a body); dropped with it.
    }
    if (!into.holder_) into.holder_ = state_->new_holder(std::move(client), 0);
    BudgetHolder& h = *into.holder_;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, &h);
    waiter->to = own;
    waiter->shared = std::move(shared);
    {
        std::lock_guard lock(state_->mu);
        h.need = std::max(h.held, std::min(own + texts, state_->opt.total));
    }
    auto keep = into.holder_;
    if (state_->enqueue(waiter)) co_await state_->wait(waiter);
    {
        // An answer, once its share is settled, needs nothing more than it holds.
        std::lock_guard lock(state_->mu);
        h.need = h.held;
    }
    // Bytes the answer needs less than what it held for building it came back.
    state_->after_return(false);
}

BodyBudget& body_budget() {
    static BodyBudget budget(64ull << 20, 256ull << 10);
    return budget;
}

}  // namespace zd::http
