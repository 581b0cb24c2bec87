#include "events.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zd {

// Wakes one waiting receiver. The channel buffers one wake-up, so a publish that lands between
// the receiver's last look at the ring and its wait is never lost; extra wake-ups only cause
// one more look.
struct BusSignal {
    explicit BusSignal(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

struct BusRing {
    explicit BusRing(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

    std::mutex mu;
    std::vector<std::shared_ptr<const BusEvent>> slots;
    std::uint64_t sent = 0;  // sequence number of the next event
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<BusSignal>> waiters;
};

namespace {

// Called without the ring lock: completing a wait may resume the waiting task right here.
void wake(const std::vector<std::shared_ptr<BusSignal>>& signals) {
    for (const auto& s : signals) s->channel.try_send(boost::system::error_code{});
}

}  // namespace

// The sending side. When the last Bus handle goes, receivers get the closed notice.
struct Bus::Sender {
    explicit Sender(std::size_t capacity) : ring(std::make_shared<BusRing>(capacity)) {}
    ~Sender() {
        std::vector<std::shared_ptr<BusSignal>> signals;
        {
            std::lock_guard lock(ring->mu);
            ring->closed = true;
            signals = ring->waiters;
        }
        wake(signals);
    }
    std::shared_ptr<BusRing> ring;
};

Bus::Bus(std::size_t capacity) : sender_(std::make_shared<Sender>(capacity)) {}

BusReceiver Bus::subscribe() const {
    auto& ring = sender_->ring;
    std::lock_guard lock(ring->mu);
    ++ring->receivers;
    return BusReceiver(ring, ring->sent);
}

std::size_t Bus::receiver_count() const {
    std::lock_guard lock(sender_->ring->mu);
    return sender_->ring->receivers;
}

void Bus::send(BusEvent event) const {
    auto& ring = *sender_->ring;
    auto shared = std::make_shared<const BusEvent>(std::move(event));
    std::vector<std::shared_ptr<BusSignal>> signals;
    {
        std::lock_guard lock(ring.mu);
        if (ring.receivers == 0) return;  // nobody listens: dropped without a trace
        ring.slots[ring.sent % ring.slots.size()] = std::move(shared);
        ++ring.sent;
        signals = ring.waiters;
    }
    wake(signals);
}

void Bus::publish(BusScope scope, std::optional<std::string_view> project, std::optional<std::string_view> exclude,
                  const nlohmann::json& payload) const {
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

BusReceiver::BusReceiver(std::shared_ptr<BusRing> ring, std::uint64_t next) : ring_(std::move(ring)), next_(next) {}

BusReceiver::BusReceiver(BusReceiver&& o) noexcept
    : ring_(std::move(o.ring_)), next_(o.next_), signal_(std::move(o.signal_)) {}

BusReceiver& BusReceiver::operator=(BusReceiver&& o) noexcept {
    if (this != &o) {
        BusReceiver old(std::move(*this));
        ring_ = std::move(o.ring_);
        next_ = o.next_;
        signal_ = std::move(o.signal_);
    }
    return *this;
}

BusReceiver::~BusReceiver() {
    if (!ring_) return;
    std::lock_guard lock(ring_->mu);
    --ring_->receivers;
    if (signal_) std::erase(ring_->waiters, signal_);
}

std::optional<BusRecv> BusReceiver::try_recv() {
    if (!ring_) return BusRecv{BusClosed{}};
    std::lock_guard lock(ring_->mu);
    const std::uint64_t cap = ring_->slots.size();
    const std::uint64_t oldest = ring_->sent > cap ? ring_->sent - cap : 0;
    if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return BusRecv{BusLagged{missed}};
    }
    if (next_ < ring_->sent) {
        auto ev = ring_->slots[next_ % cap];
        ++next_;
        return BusRecv{std::move(ev)};
    }
    if (ring_->closed) return BusRecv{BusClosed{}};
    return std::nullopt;
}

boost::asio::awaitable<BusRecv> BusReceiver::recv() {
    for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        if (!signal_) {
            auto ex = co_await boost::asio::this_coro::executor;
            signal_ = std::make_shared<BusSignal>(ex);
            {
                std::lock_guard lock(ring_->mu);
                ring_->waiters.push_back(signal_);
            }
            // A publish between the look above and the registration did not wake us: look again.
            continue;
        }
        co_await signal_->channel.async_receive(boost::asio::use_awaitable);
    }
}

}  // namespace zd
