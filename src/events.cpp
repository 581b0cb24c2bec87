#include "events.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace zd {

// The sending side. When the last Bus handle goes, the ring closes and receivers get the closed
// notice after the events they still hold.
struct Bus::Sender {
    explicit Sender(std::size_t capacity) : ring(capacity) {}
    ~Sender() { ring.close(); }
    Broadcast<std::shared_ptr<const BusEvent>> ring;
};

Bus::Bus(std::size_t capacity) : sender_(std::make_shared<Sender>(capacity)) {}

BusReceiver Bus::subscribe() const { return sender_->ring.subscribe(); }

std::size_t Bus::receiver_count() const { return sender_->ring.receiver_count(); }

void Bus::send(BusEvent event) const {
    // Nobody listens: dropped without a trace (and without building the shared event).
    if (sender_->ring.receiver_count() == 0) return;
    sender_->ring.send(std::make_shared<const BusEvent>(std::move(event)));
}

void Bus::publish(BusScope scope, std::optional<std::string_view> project, std::optional<std::string_view> exclude,
                  const nlohmann::json& payload) const {
    if (receiver_count() == 0) return;  // nobody listens: not even written
    std::string text;
    try {
        text = payload.dump();
    } catch (const std::exception&) {
        return;  // not writable as JSON (for example invalid UTF-8): nothing is published
    }
    BusEvent ev;
    ev.scope = std::move(scope);
    if (project) ev.project = std::string(*project);
    if (exclude) ev.exclude = std::string(*exclude);
    ev.payload = std::move(text);
    send(std::move(ev));
}

void Bus::membership_changed(std::string_view user_id) const {
    send(BusEvent{BusScope::user(std::string(user_id)), std::nullopt, std::nullopt, R"({"type":"membership"})"});
}

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct SocketShares::State {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> held;
};

SocketShares::SocketShares() : state_(std::make_shared<State>()) {}

std::shared_ptr<const void> SocketShares::take(std::string_view user_id, std::size_t limit) const {
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->held.find(user_id);
        if (it == state_->held.end()) {
            if (limit == 0) return nullptr;
            it = state_->held.emplace(std::string(user_id), 0).first;
        } else if (it->second >= limit) {
            return nullptr;
        }
        ++it->second;
    }
    // The handle owns the user id; its deleter gives the share back.
    auto give_back = [state = state_](std::string* id) {
        {
            std::lock_guard lock(state->mu);
            auto it = state->held.find(*id);
            if (it != state->held.end() && --it->second == 0) state->held.erase(it);
        }
        delete id;
    };
    return std::shared_ptr<const std::string>(new std::string(user_id), std::move(give_back));
}

std::size_t SocketShares::held(std::string_view user_id) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->held.find(user_id);
    return it == state_->held.end() ? 0 : it->second;
}

std::size_t SocketShares::users() const {
    std::lock_guard lock(state_->mu);
    return state_->held.size();
}

namespace {

constexpr TypingRate::Clock::duration kTypingInterval =
    TypingRate::Clock::duration(std::chrono::seconds(1)) / TypingRate::kPerSecond;
static_assert(kTypingInterval > TypingRate::Clock::duration::zero());
// How far ahead of now an account's full-again time may be for one more notice to pass.
constexpr TypingRate::Clock::duration kTypingSlack = kTypingInterval * (TypingRate::kBurst - 1);

// A crowd of 40 accounts at their bound, after its first bursts, leaves a reader at least 20 s
// before the ring wraps.
static_assert((Bus::kCapacity - 40 * TypingRate::kBurst) / (40 * TypingRate::kPerSecond) >= 20);

}  // namespace

struct TypingRate::State {
    std::mutex mu;
    // The time each account's bucket is full again.
    std::unordered_map<std::string, Clock::time_point, TextHash, std::equal_to<>> full_at;
    std::size_t sweep_at = kSweepFloor;
};

TypingRate::TypingRate() : state_(std::make_shared<State>()) {}

bool TypingRate::admit(std::string_view user_id, Clock::time_point now) const {
    std::lock_guard lock(state_->mu);
    auto& table = state_->full_at;
    auto it = table.find(user_id);
    if (it == table.end()) {
        if (table.size() >= state_->sweep_at) {
            std::erase_if(table, [&](const auto& e) { return e.second <= now; });
            state_->sweep_at = std::max(kSweepFloor, 2 * table.size());
        }
        table.emplace(std::string(user_id), now + kTypingInterval);
        return true;
    }
    const Clock::time_point from = std::max(it->second, now);
    if (from - now > kTypingSlack) return false;
    it->second = from + kTypingInterval;
    return true;
}

std::size_t TypingRate::accounts() const {
    std::lock_guard lock(state_->mu);
    return state_->full_at.size();
}

}  // namespace zd
