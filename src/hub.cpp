#include "hub.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispose.hpp"
#include "jsonutil.hpp"

namespace zd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Wakes one parked task. Thread-safe to signal from anywhere; the buffer of one keeps a wake-up
// that arrives before the task parks, and extra wake-ups only cause one more look.
struct HubWake {
    explicit HubWake(const asio::any_io_executor& ex) : channel(ex, 1) {}
    void kick() { channel.try_send(boost::system::error_code{}); }
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

using WakeList = std::vector<std::shared_ptr<HubWake>>;

namespace {

// Called without any lock held: a wake-up may resume the parked task right here.
void kick_all(const WakeList& wakes) {
    for (const auto& w : wakes) w->kick();
}

// Timer completion that turns the deadline into a wake-up. It holds the wake (not the task), so
// a timer that fires while its task is already leaving only kicks an abandoned channel.
struct DeadlineKick {
    std::shared_ptr<HubWake> wake;
    void operator()(const boost::system::error_code& ec) const {
        if (!ec) wake->kick();
    }
};

// Parks the calling task until its wake is kicked or the deadline passes. Returns also on
// spurious wake-ups; callers look at their condition again. Cross-thread safety: publishers only
// touch the channel, and the timer is created, armed and destroyed by this task alone.
asio::awaitable<void> park(std::shared_ptr<HubWake> wake, std::optional<Clock::time_point> deadline) {
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(wake->channel.get_executor(), *deadline);
        timer->async_wait(DeadlineKick{wake});
    }
    co_await wake->channel.async_receive(asio::use_awaitable);
}

// Keeps a parked task's wake in a waiter list for the duration of one wait, whatever way the
// wait ends (result, cancellation, destruction of the coroutine).
class WaitRegistration {
public:
    WaitRegistration(std::mutex& mu, WakeList& list, std::shared_ptr<HubWake> wake)
        : mu_(mu), list_(list), wake_(std::move(wake)) {
        std::lock_guard lock(mu_);
        list_.push_back(wake_);
    }
    ~WaitRegistration() {
        std::lock_guard lock(mu_);
        std::erase(list_, wake_);
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    std::mutex& mu_;
    WakeList& list_;
    std::shared_ptr<HubWake> wake_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Revision watch

struct RevWatch {
    explicit RevWatch(std::int64_t rev) : value{rev, {}} {}

    std::mutex mu;
    HubRev value;
    std::uint64_t version = 0;  // advances on every publication
    std::uint64_t repeats = 0;  // announcements of the current revision
    bool closed = false;        // the hub is gone
    WakeList waiters;
};

RevReceiver::RevReceiver(std::shared_ptr<RevWatch> watch, std::uint64_t seen) : watch_(std::move(watch)), seen_(seen) {}

HubRev RevReceiver::borrow_and_update() {
    std::lock_guard lock(watch_->mu);
    seen_ = watch_->version;
    return watch_->value;
}

HubRevSeen RevReceiver::borrow_announced() {
    std::lock_guard lock(watch_->mu);
    seen_ = watch_->version;
    return HubRevSeen{watch_->value, watch_->repeats};
}

HubRev RevReceiver::current() const {
    std::lock_guard lock(watch_->mu);
    return watch_->value;
}

bool RevReceiver::has_changed() const {
    std::lock_guard lock(watch_->mu);
    return watch_->version != seen_;
}

asio::awaitable<WatchWait> RevReceiver::changed() { return wait(std::nullopt); }

asio::awaitable<WatchWait> RevReceiver::changed_until(Clock::time_point deadline) { return wait(deadline); }

asio::awaitable<WatchWait> RevReceiver::wait(std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<HubWake>(ex);
    // Registered before the first look, so a publication after that look always kicks us.
    WaitRegistration registration(watch_->mu, watch_->waiters, wake);
    for (;;) {
        std::optional<WatchWait> outcome;
        {
            std::lock_guard lock(watch_->mu);
            if (watch_->version != seen_) {
                outcome = WatchWait::Changed;
            } else if (watch_->closed) {
                outcome = WatchWait::Closed;
            }
        }
        if (!outcome && deadline && Clock::now() >= *deadline) outcome = WatchWait::TimedOut;
        if (outcome) co_return *outcome;
        co_await park(wake, deadline);
    }
}

// ---------------------------------------------------------------------------------------------
// Presence channel: a broadcast ring of value-less signals that keeps the most recent 64.

namespace {

PresenceRecv presence_recv(RingReceiver<PresenceSignal>::Recv r) {
    if (std::holds_alternative<RingLagged>(r)) return PresenceRecv{PresenceRecv::Kind::Lagged, std::get<RingLagged>(r).missed};
    if (std::holds_alternative<RingClosed>(r)) return PresenceRecv{PresenceRecv::Kind::Closed, 0};
    return PresenceRecv{PresenceRecv::Kind::Changed, 0};
}

}  // namespace

std::optional<PresenceRecv> PresenceReceiver::try_recv() {
    auto r = ring_.try_recv();
    if (!r) return std::nullopt;
    return presence_recv(std::move(*r));
}

asio::awaitable<PresenceRecv> PresenceReceiver::recv() { co_return presence_recv(co_await ring_.recv()); }

// ---------------------------------------------------------------------------------------------
// Peers

void to_json(nlohmann::json& j, const Peer& p) {
    j = nlohmann::json::object();
    j["client_id"] = p.client_id;
    j["color"] = p.color;
    j["display_name"] = p.display_name;
    j["focus"] = p.focus ? nlohmann::json(*p.focus) : nlohmann::json(nullptr);
    j["session_id"] = p.session_id;
    j["since"] = p.since;
    j["user_id"] = p.user_id;
    j["username"] = p.username;
}

nlohmann::json peers_json(const std::vector<Peer>& peers) {
    auto arr = nlohmann::json::array();
    for (const auto& p : peers) arr.push_back(p);
    return arr;
}

// ---------------------------------------------------------------------------------------------
// Hub

struct Hub::PeerMap {
    struct Entry {
        Peer peer;
        std::string text;  // the peer's compact JSON, as the presence message holds it
    };
    mutable std::mutex mu;
    std::map<std::string, Entry, std::less<>> map;  // ordered by session id bytes
    std::uint64_t version = 0;                      // advances with every change signalled
    std::uint64_t builds = 0;
    PresenceRef text;  // the newest message written, possibly of an older version
    Clock::time_point written_at;

    // When a change may be written: a large message keeps the next one waiting for its time at
    // the hub's rate.
    Clock::time_point due() const {
        if (!text || text->text.size() < Hub::kPresenceQuick) return written_at;
        const auto wait = std::chrono::duration<double>(static_cast<double>(text->text.size()) / Hub::kPresenceRate);
        return written_at + std::chrono::duration_cast<Clock::duration>(wait);
    }
};

namespace {

std::string peer_text(const Peer& p) {
    return nlohmann::json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Hub::Hub(std::int64_t rev)
    : watch_(std::make_shared<RevWatch>(rev)),
      presence_(kPresenceCapacity),
      peer_map_(std::make_unique<PeerMap>()) {}

Hub::~Hub() {
    WakeList wakes;
    {
        std::lock_guard lock(watch_->mu);
        watch_->closed = true;
        wakes = watch_->waiters;
    }
    kick_all(wakes);
    presence_.close();
}

void Hub::publish_rev(std::int64_t rev, std::string_view client_id) {
    std::string cid(client_id);
    WakeList wakes;
    {
        std::lock_guard lock(watch_->mu);
        HubRev& v = watch_->value;
        if (v.rev < 0) {
            // Gone is final.
        } else if (rev < 0) {
            v = HubRev{-1, {}};
            watch_->repeats = 1;
        } else if (rev >= v.rev) {
            watch_->repeats = rev == v.rev ? watch_->repeats + 1 : 1;
            v = HubRev{rev, std::move(cid)};
        }
        // Every publication counts as a change, also one that left the value as it was.
        ++watch_->version;
        wakes = watch_->waiters;
    }
    kick_all(wakes);
}

HubRev Hub::rev() const {
    std::lock_guard lock(watch_->mu);
    return watch_->value;
}

RevReceiver Hub::subscribe_rev() const {
    std::lock_guard lock(watch_->mu);
    return RevReceiver(watch_, watch_->version);
}

std::size_t Hub::rev_waiting() const {
    std::lock_guard lock(watch_->mu);
    return watch_->waiters.size();
}

void Hub::signal_presence() { presence_.send(PresenceSignal{}); }

void Hub::upsert_peer(Peer peer) {
    // Written outside the lock: the list is later joined from these texts.
    std::string text = peer_text(peer);
    {
        std::lock_guard lock(peer_map_->mu);
        std::string key = peer.session_id;
        peer_map_->map.insert_or_assign(std::move(key), PeerMap::Entry{std::move(peer), std::move(text)});
        ++peer_map_->version;
    }
    signal_presence();
}

void Hub::remove_peer(std::string_view session_id) {
    PeerMap::Entry gone;  // freed after the lock is released
    {
        std::lock_guard lock(peer_map_->mu);
        if (auto it = peer_map_->map.find(session_id); it != peer_map_->map.end()) {
            gone = std::move(it->second);
            peer_map_->map.erase(it);
        }
        ++peer_map_->version;
    }
    signal_presence();
}

std::vector<Peer> Hub::peers() const {
    std::lock_guard lock(peer_map_->mu);
    std::vector<Peer> out;
    out.reserve(peer_map_->map.size());
    for (const auto& [id, e] : peer_map_->map) out.push_back(e.peer);
    return out;
}

PresenceRef Hub::presence() const {
    static constexpr std::string_view kHead = R"({"peers":[)";
    static constexpr std::string_view kTail = R"(],"type":"presence"})";
    PresenceRef old;  // a replaced version is freed after the lock is released
    std::lock_guard lock(peer_map_->mu);
    auto& m = *peer_map_;
    if (m.text && (m.text->version == m.version || Clock::now() < m.due())) return m.text;
    // Joining the stored texts is a copy of the list's bytes, short enough to hold the lock for;
    // sessions asking meanwhile wait and take this same version.
    std::size_t size = kHead.size() + kTail.size();
    for (const auto& [id, e] : m.map) size += e.text.size() + 1;
    auto made = std::make_shared<PresenceText>();
    made->version = m.version;
    made->text.reserve(size);
    made->text += kHead;
    bool first = true;
    for (const auto& [id, e] : m.map) {
        if (!first) made->text += ',';
        first = false;
        made->text += e.text;
    }
    made->text += kTail;
    ++m.builds;
    m.written_at = Clock::now();
    old = std::exchange(m.text, std::move(made));
    return m.text;
}

Hub::PresenceState Hub::presence_state() const {
    std::lock_guard lock(peer_map_->mu);
    return PresenceState{peer_map_->version, peer_map_->due()};
}

std::uint64_t Hub::presence_builds() const {
    std::lock_guard lock(peer_map_->mu);
    return peer_map_->builds;
}

PresenceReceiver Hub::subscribe_presence() const { return PresenceReceiver(presence_.subscribe()); }

// ---------------------------------------------------------------------------------------------
// Registry

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Hubs::State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Hub>, TextHash, std::equal_to<>> hubs;
    // Deleted projects stay deleted; remembering them keeps a lookup that races a deletion from
    // creating a fresh hub that nobody would ever close.
    std::unordered_set<std::string, TextHash, std::equal_to<>> closed;
};

Hubs::Hubs() : state_(std::make_shared<State>()) {}

std::shared_ptr<Hub> Hubs::get(std::string_view pid, std::int64_t rev) const {
    {
        std::lock_guard lock(state_->mu);
        if (auto it = state_->hubs.find(pid); it != state_->hubs.end()) return it->second;
        if (!state_->closed.contains(pid)) {
            auto hub = std::make_shared<Hub>(rev);
            state_->hubs.emplace(std::string(pid), hub);
            return hub;
        }
    }
    return std::make_shared<Hub>(-1);
}

std::shared_ptr<Hub> Hubs::existing(std::string_view pid) const {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->hubs.find(pid); it != state_->hubs.end()) return it->second;
    return nullptr;
}

void Hubs::remove(std::string_view pid) const {
    std::shared_ptr<Hub> dropped;  // freed after the lock is released
    std::lock_guard lock(state_->mu);
    if (auto it = state_->hubs.find(pid); it != state_->hubs.end()) {
        dropped = std::move(it->second);
        state_->hubs.erase(it);
    }
}

void Hubs::close(std::string_view pid) const {
    std::shared_ptr<Hub> hub;
    {
        std::lock_guard lock(state_->mu);
        state_->closed.emplace(pid);
        if (auto it = state_->hubs.find(pid); it != state_->hubs.end()) {
            hub = std::move(it->second);
            state_->hubs.erase(it);
        }
    }
    if (hub) hub->publish_rev(-1, "");
}

bool Hubs::is_closed(std::string_view pid) const {
    std::lock_guard lock(state_->mu);
    return state_->closed.contains(pid);
}

std::size_t Hubs::size() const {
    std::lock_guard lock(state_->mu);
    return state_->hubs.size();
}

// ---------------------------------------------------------------------------------------------
// Pull wait

std::chrono::seconds pull_wait_time(std::optional<std::uint64_t> wait) {
    if (!wait) return std::chrono::seconds{0};
    const auto max = static_cast<std::uint64_t>(kPullWaitMax.count());
    return std::chrono::seconds{static_cast<std::int64_t>(std::min(*wait, max))};
}

asio::awaitable<PullWaitResult> pull_wait(Hubs hubs, std::string pid, std::int64_t head, std::int64_t since,
                                          Clock::duration wait_time) {
    if (wait_time <= Clock::duration::zero() || head > since) co_return PullWaitResult{PullWaitEnd::NoWait, head};
    const auto deadline = Clock::now() + std::min<Clock::duration>(wait_time, kPullWaitMax);

    std::shared_ptr<Hub> hub = hubs.get(pid, head);
    RevReceiver rx = hub->subscribe_rev();
    for (;;) {
        // Read right after subscribing, so a revision published since the caller's head read
        // ends the wait at once.
        const HubRev seen = rx.borrow_and_update();
        if (seen.rev < 0) co_return PullWaitResult{PullWaitEnd::Gone, seen.rev};
        if (seen.rev > since) co_return PullWaitResult{PullWaitEnd::NewRevision, seen.rev};
        const WatchWait w = co_await rx.changed_until(deadline);
        if (w == WatchWait::Closed) co_return PullWaitResult{PullWaitEnd::Closed, seen.rev};
        if (w == WatchWait::TimedOut) co_return PullWaitResult{PullWaitEnd::TimedOut, rx.current().rev};
    }
}

// ---------------------------------------------------------------------------------------------
// Head cache

namespace {

// What the allocator adds to every block it hands out.
constexpr std::size_t kBlockOverhead = 16;

std::size_t string_bytes(const std::string& s) {
    // Short texts live inside the string itself.
    return s.capacity() > 15 ? s.capacity() + 1 + kBlockOverhead : 0;
}

}  // namespace

std::size_t json_tree_bytes(const nlohmann::json& value) {
    using json = nlohmann::json;
    // Iterative: documents may be nested deeply.
    std::size_t total = sizeof(json);
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        switch (v->type()) {
            case json::value_t::object: {
                const auto& obj = v->get_ref<const json::object_t&>();
                total += sizeof(json::object_t) + kBlockOverhead;
                // A map node: the tree links, the key and the value.
                constexpr std::size_t node = 4 * sizeof(void*) + sizeof(std::string) + sizeof(json) + kBlockOverhead;
                for (const auto& [k, child] : obj) {
                    total += node + string_bytes(k);
                    todo.push_back(&child);
                }
                break;
            }
            case json::value_t::array: {
                const auto& arr = v->get_ref<const json::array_t&>();
                total += sizeof(json::array_t) + kBlockOverhead + arr.capacity() * sizeof(json);
                for (const auto& child : arr) todo.push_back(&child);
                break;
            }
            case json::value_t::string:
                total += sizeof(std::string) + kBlockOverhead + string_bytes(v->get_ref<const std::string&>());
                break;
            case json::value_t::binary: total += sizeof(json::binary_t) + kBlockOverhead + v->get_binary().capacity(); break;
            default: break;
        }
    }
    return total;
}

namespace {
// A written text's capacity may be nearly twice its size; the cache keeps it for long.
void fit(std::string& text) {
    if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
}
}  // namespace

HeadDoc::HeadDoc(std::string text) : from_text_(true), tree_bytes_(0), text_(std::move(text)) {
    fit(text_);
    std::call_once(text_once_, [] {});
    text_bytes_.store(text_.capacity() + kBlockOverhead, std::memory_order_relaxed);
}

HeadDoc::~HeadDoc() {
    constexpr std::size_t kLarge = std::size_t{1} << 20;
    try {
        const std::size_t tree = tree_bytes_.load(std::memory_order_relaxed);
        if (!document_.is_null() && tree >= kLarge) free_on_pool(std::move(document_), tree);
        // A text is one block: a large one goes back to the system as it is freed, and one of a
        // few megabytes is the allocator's to use again for the next.
        if (text_.capacity() >= kLarge) free_on_pool(std::move(text_));
    } catch (...) {
        // Not handed over: freed here after all.
    }
}

const nlohmann::json& HeadDoc::document() const {
    if (from_text_) {
        std::call_once(tree_once_, [this] {
            document_ = jsonutil::parse_stored_or_throw(text_);
            tree_bytes_.store(json_tree_bytes(document_), std::memory_order_relaxed);
            tree_read_.store(true, std::memory_order_release);
        });
    }
    return document_;
}

nlohmann::json HeadDoc::take_document(bool sole) {
    // Read from the text without keeping it here, unless a reader already did.
    if (from_text_ && !tree_read_.load(std::memory_order_acquire)) return jsonutil::parse_stored_or_throw(text_);
    if (sole) return std::move(document_);
    return document_;
}

const std::string& HeadDoc::text() const {
    std::call_once(text_once_, [this] {
        text_ = document_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        fit(text_);
        text_bytes_.store(text_.capacity() + kBlockOverhead, std::memory_order_relaxed);
        tree_bytes_.store(json_tree_bytes(document_), std::memory_order_relaxed);
    });
    return text_;
}

bool HeadDoc::text_ready() const noexcept { return text_bytes_.load(std::memory_order_acquire) != 0; }

std::size_t HeadDoc::bytes() const noexcept {
    return tree_bytes_.load(std::memory_order_relaxed) + text_bytes_.load(std::memory_order_relaxed);
}

std::size_t HeadDoc::text_bound() const noexcept {
    if (const std::size_t written = text_bytes_.load(std::memory_order_acquire)) return written;
    if (text_hint_) return text_hint_;
    if (size_) return static_cast<std::size_t>(size_);
    // A compact text takes fewer bytes than its tree (every value at least 16 there), unless it
    // is mostly control characters, which the text escapes six bytes each.
    return 6 * tree_bytes_.load(std::memory_order_relaxed);
}

std::size_t HeadDoc::text_bytes() const noexcept {
    // A tree takes about eight times its compact text.
    const std::size_t written = text_bytes_.load(std::memory_order_relaxed);
    return written ? written : tree_bytes_.load(std::memory_order_relaxed) / 8;
}

struct HeadCache::State {
    struct Entry {
        std::int64_t rev = 0;
        std::shared_ptr<HeadDoc> doc;
        std::uint64_t used = 0;  // the tick of the last use
    };
    explicit State(std::size_t budget) : budget(budget) {}

    // Stores the entry and drops others as the limits ask; the dropped documents are handed back
    // to be freed after the lock is released. An entry larger than the whole budget is not
    // stored (the project's older entry goes too): false. Called with the lock held.
    bool store_locked(std::string_view pid, Entry entry, std::vector<Entry>& dropped) {
        entry.used = ++tick;
        auto it = map.find(pid);
        if (entry.doc->bytes() > budget) {
            if (it != map.end()) {
                dropped.push_back(std::move(it->second));
                map.erase(it);
            }
            dropped.push_back(std::move(entry));
            return false;
        }
        if (it != map.end()) {
            dropped.push_back(std::move(it->second));
            it->second = std::move(entry);
        } else {
            if (map.size() >= kCapacity) dropped.push_back(evict_locked(pid));
            it = map.emplace(std::string(pid), std::move(entry)).first;
        }
        fit_locked(pid, dropped);
        return true;
    }

    // Least recently used entries other than `keep` leave while the bytes are over the budget.
    void fit_locked(std::string_view keep, std::vector<Entry>& dropped) {
        std::size_t total = bytes_locked();
        while (total > budget && !map.empty() && (map.size() > 1 || map.begin()->first != keep)) {
            dropped.push_back(evict_locked(keep));
            total = bytes_locked();
        }
    }

    // Removes the least recently used entry of a project other than `keep`.
    Entry evict_locked(std::string_view keep) {
        auto victim = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first == keep) continue;
            if (victim == map.end() || it->second.used < victim->second.used) victim = it;
        }
        Entry out = std::move(victim->second);
        map.erase(victim);
        return out;
    }

    std::size_t bytes_locked() const {
        std::size_t total = 0;
        for (const auto& [pid, e] : map) total += e.doc->bytes();
        return total;
    }

    // The project's stored costs, made when missing; the least recently noted leave past the
    // bound.
    StoredCosts& costs_locked(std::string_view pid) {
        auto it = costs.find(pid);
        if (it == costs.end()) {
            if (costs.size() >= kCostsKept) {
                auto oldest = costs.begin();
                for (auto c = costs.begin(); c != costs.end(); ++c)
                    if (c->second.second < oldest->second.second) oldest = c;
                costs.erase(oldest);
            }
            it = costs.emplace(std::string(pid), std::pair<StoredCosts, std::uint64_t>{}).first;
        }
        it->second.second = ++tick;
        return it->second.first;
    }

    const std::size_t budget;
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> map;
    std::unordered_map<std::string, std::pair<StoredCosts, std::uint64_t>, TextHash, std::equal_to<>> costs;
    std::uint64_t tick = 0;
};

TextCost StoredCosts::lists_between(std::int64_t from, std::int64_t rev) const noexcept {
    TextCost out;
    for (std::int64_t r = from + 1; r <= rev && r <= last_rev(); ++r) out += lists[static_cast<std::size_t>(r - snapshot_rev - 1)];
    return out;
}

TextCost StoredCosts::up_to(std::int64_t rev) const noexcept {
    TextCost out = snapshot;
    out += lists_between(snapshot_rev, rev);
    return out;
}

TextCost StoredCosts::lists_since_snapshot(std::int64_t rev) const noexcept {
    return lists_between(std::max(snapshot_rev, pending.value_or(snapshot_rev)), rev);
}

TextCost StoredCosts::snapshot_cost() const noexcept { return up_to(std::max(snapshot_rev, pending.value_or(snapshot_rev))); }

std::optional<StoredCosts> HeadCache::stored_costs(std::string_view pid) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->costs.find(pid);
    if (it == state_->costs.end()) return std::nullopt;
    return it->second.first;
}

void HeadCache::note_costs(std::string_view pid, StoredCosts costs) const {
    std::lock_guard lock(state_->mu);
    // A read of an older revision tells less than what pushes noted up to the head.
    if (auto it = state_->costs.find(pid); it != state_->costs.end()) {
        const StoredCosts& known = it->second.first;
        if (costs.last_rev() < known.last_rev()) return;
        if (!costs.pending) costs.pending = known.pending;
    }
    state_->costs_locked(pid) = std::move(costs);
}

void HeadCache::note_list(std::string_view pid, std::int64_t rev, TextCost list, bool sets_root) const {
    std::lock_guard lock(state_->mu);
    if (sets_root) {
        // Nothing before it is read again, not even a snapshot still being written for an older
        // revision.
        state_->costs_locked(pid) = StoredCosts{rev, list, {}, std::nullopt, true};
        return;
    }
    auto it = state_->costs.find(pid);
    if (it == state_->costs.end()) return;
    StoredCosts& c = it->second.first;
    if (!c.covers(rev - 1)) {
        state_->costs.erase(it);
        return;
    }
    c.lists.resize(static_cast<std::size_t>(rev - 1 - c.snapshot_rev));
    c.lists.push_back(list);
    if (c.pending && *c.pending >= rev) c.pending.reset();
    it->second.second = ++state_->tick;
}

void HeadCache::note_snapshot(std::string_view pid, std::int64_t rev, TextCost snapshot) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->costs.find(pid);
    // One older than the newest known changes nothing a rebuild of the newer revisions reads.
    if (it != state_->costs.end() && rev < it->second.first.snapshot_rev) return;
    if (it == state_->costs.end() || !it->second.first.covers(rev)) {
        // Known from here on: the lists after it are learnt as they are written.
        StoredCosts& c = state_->costs_locked(pid);
        c = StoredCosts{rev, snapshot, {}, std::nullopt};
        return;
    }
    StoredCosts& c = it->second.first;
    c.lists.erase(c.lists.begin(), c.lists.begin() + (rev - c.snapshot_rev));
    c.snapshot_rev = rev;
    c.snapshot = snapshot;
    // At the revision of a list that sets the whole document, the snapshot is read instead.
    c.from_list = false;
    if (c.pending && *c.pending <= rev) c.pending.reset();
    it->second.second = ++state_->tick;
}

void HeadCache::note_snapshot_due(std::string_view pid, std::int64_t rev) const {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->costs.find(pid); it != state_->costs.end()) it->second.first.pending = rev;
}

void HeadCache::note_snapshot_failed(std::string_view pid, std::int64_t rev) const {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->costs.find(pid); it != state_->costs.end() && it->second.first.pending == rev)
        it->second.first.pending.reset();
}

HeadCache::HeadCache() : HeadCache(kDefaultBudget) {}

HeadCache::HeadCache(std::size_t budget) : state_(std::make_shared<State>(budget)) {}

void HeadCache::put(std::string_view pid, std::int64_t rev, nlohmann::json state) const {
    const std::size_t bytes = json_tree_bytes(state);
    put(pid, rev, std::move(state), bytes);
}

namespace {
// What leaves the cache is freed after its lock is released, here when `here` (else a large amount
// on the blocking pool); a large amount is handed back to the system soon after.
void let_go(std::vector<HeadCache::State::Entry>& dropped, bool here = false);
}  // namespace

void HeadCache::put(std::string_view pid, std::int64_t rev, nlohmann::json state, std::size_t tree_bytes,
                    std::size_t text_bound, std::uint64_t size) const {
    std::vector<State::Entry> dropped;
    // An estimate that would keep the document out is measured again first: it only grows with
    // the values pushed, never shrinks with what they removed.
    if (tree_bytes > state_->budget) tree_bytes = json_tree_bytes(state);
    auto doc = std::make_shared<HeadDoc>(std::move(state), tree_bytes);
    doc->text_hint_ = text_bound;
    doc->size_ = size;
    {
        std::lock_guard lock(state_->mu);
        state_->store_locked(pid, State::Entry{rev, std::move(doc)}, dropped);
    }
    let_go(dropped);
}

HeadRef HeadCache::offer(std::string_view pid, std::int64_t rev, nlohmann::json state, std::uint64_t size,
                         std::size_t text_bound) const {
    const std::size_t bytes = json_tree_bytes(state);
    auto doc = std::make_shared<HeadDoc>(std::move(state), bytes);
    doc->size_ = size;
    doc->text_hint_ = text_bound;
    return offer_doc(pid, rev, std::move(doc));
}

HeadRef HeadCache::offer_text(std::string_view pid, std::int64_t rev, std::string text, std::uint64_t size) const {
    auto doc = std::make_shared<HeadDoc>(std::move(text));
    doc->size_ = size;
    return offer_doc(pid, rev, std::move(doc));
}

HeadRef HeadCache::offer_doc(std::string_view pid, std::int64_t rev, std::shared_ptr<HeadDoc> doc) const {
    std::vector<State::Entry> dropped;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->map.find(pid);
        if (it != state_->map.end() && it->second.rev >= rev) {
            if (it->second.rev == rev) {
                it->second.used = ++state_->tick;
                return it->second.doc;
            }
            return doc;
        }
        state_->store_locked(pid, State::Entry{rev, doc}, dropped);
    }
    let_go(dropped);
    return doc;
}

std::optional<HeadCache::Taken> HeadCache::take_sized(std::string_view pid, std::int64_t rev) const {
    State::Entry entry;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->map.find(pid);
        if (it == state_->map.end()) return std::nullopt;
        entry = std::move(it->second);
        state_->map.erase(it);
    }
    if (entry.rev != rev) return std::nullopt;
    // Moved out when nobody else holds the document, copied when a reader still shares it.
    HeadDoc& doc = *entry.doc;
    const bool sole = entry.doc.use_count() == 1;
    // Pairs with the release of the last other holder, whose writes (the text) must be seen.
    if (sole) std::atomic_thread_fence(std::memory_order_acquire);
    nlohmann::json document = doc.take_document(sole);
    std::size_t tree_bytes = doc.tree_bytes_.load(std::memory_order_relaxed);
    if (tree_bytes == 0) tree_bytes = json_tree_bytes(document);
    const std::size_t text_bound = doc.text_bytes_.load(std::memory_order_acquire) ? doc.text_.size() : doc.text_hint_;
    return Taken{std::move(document), tree_bytes, text_bound, doc.size_};
}

std::optional<nlohmann::json> HeadCache::take(std::string_view pid, std::int64_t rev) const {
    auto taken = take_sized(pid, rev);
    if (!taken) return std::nullopt;
    return std::move(taken->state);
}

std::optional<nlohmann::json> HeadCache::get(std::string_view pid, std::int64_t rev) const {
    HeadRef doc = share(pid, rev);
    if (!doc) return std::nullopt;
    return doc->document();  // deep copy: the cached document stays unchanged
}

HeadRef HeadCache::share(std::string_view pid, std::int64_t rev) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->map.find(pid);
    if (it == state_->map.end() || it->second.rev != rev) return nullptr;
    it->second.used = ++state_->tick;
    return it->second.doc;
}

void HeadCache::remove(std::string_view pid) const {
    State::Entry dropped;
    std::lock_guard lock(state_->mu);
    if (auto it = state_->map.find(pid); it != state_->map.end()) {
        dropped = std::move(it->second);
        state_->map.erase(it);
    }
}

void HeadCache::forget(std::string_view pid) const {
    remove(pid);
    std::lock_guard lock(state_->mu);
    if (auto it = state_->costs.find(pid); it != state_->costs.end()) state_->costs.erase(it);
}

void HeadCache::fit() const {
    std::vector<State::Entry> dropped;
    {
        std::lock_guard lock(state_->mu);
        state_->fit_locked({}, dropped);
    }
    let_go(dropped);
}

std::size_t HeadCache::make_room(std::size_t bytes, std::string_view keep) const {
    std::vector<State::Entry> dropped;
    std::size_t freed = 0;
    {
        std::lock_guard lock(state_->mu);
        const std::size_t kept = keep.empty() ? 0 : state_->map.count(keep);
        while (freed < bytes && state_->map.size() > kept) {
            dropped.push_back(state_->evict_locked(keep));
            freed += dropped.back().doc->bytes();
        }
    }
    // Room for work that starts once it is made (the budget calls this on the blocking pool).
    let_go(dropped, true);
    return freed;
}

std::size_t HeadCache::unused() const {
    std::lock_guard lock(state_->mu);
    const std::size_t used = state_->bytes_locked();
    return used < state_->budget ? state_->budget - used : 0;
}

std::size_t HeadCache::bytes_of(std::string_view pid) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->map.find(pid);
    return it == state_->map.end() ? 0 : it->second.doc->bytes();
}

namespace {
void let_go(std::vector<HeadCache::State::Entry>& dropped, bool here) {
    std::size_t bytes = 0;
    for (const auto& e : dropped)
        if (e.doc.use_count() == 1) bytes += e.doc->bytes();
    const bool large = bytes >= (std::size_t{1} << 20);
    // Documents of a megabyte and more take a good part of a second to free: not on the thread
    // that stored or asked for something (the database thread, an event loop), whose other work
    // would wait. The free asks for the trim once it is done.
    if (!here) {
        if (large) free_on_pool(std::move(dropped), bytes);
        dropped.clear();
        return;
    }
    // Here: their trees too, before the caller trims for the work it makes room for.
    const FreeHere at_once;
    dropped.clear();
}
}  // namespace

std::optional<std::int64_t> HeadCache::cached_rev(std::string_view pid) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->map.find(pid);
    if (it == state_->map.end()) return std::nullopt;
    return it->second.rev;
}

std::size_t HeadCache::size() const {
    std::lock_guard lock(state_->mu);
    return state_->map.size();
}

std::size_t HeadCache::bytes() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes_locked();
}

}  // namespace zd
