// A broadcast ring with lag counting: every receiver sees each value sent after it subscribed,
// in one order, until it falls more than `capacity` values behind; then it is told how many it
// lost and goes on with the oldest value still held. Sending never waits.
//
// The event bus (2048 events) and each project hub's presence signals (64) are such rings.
//
// Wake-up: each receiver owns one wake (a one-slot channel), made on its first wait on that
// task's executor and registered with the ring until the receiver goes. A send kicks every
// registered wake after releasing the lock; the slot keeps a kick that lands between a
// receiver's last look and its wait, and a spare kick only costs one more look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace zd {

// A receiver fell behind and lost `missed` values.
struct RingLagged {
    std::uint64_t missed = 0;
    bool operator==(const RingLagged&) const = default;
};
// The sending side closed and nothing unseen is left.
struct RingClosed {
    bool operator==(const RingClosed&) const = default;
};

// One receiver's wake-up (defined in broadcast.cpp).
class RingWake;
using RingWakeList = std::vector<std::shared_ptr<RingWake>>;

namespace ring_detail {
std::shared_ptr<RingWake> make_wake(const boost::asio::any_io_executor& ex);
// Kicks each wake; called without the ring lock, since a kick may resume a task right here.
void kick_all(const RingWakeList& wakes);
// Parks until the wake is kicked (returns at once when a kick is pending). Safe to cancel.
boost::asio::awaitable<void> park(std::shared_ptr<RingWake> wake);
}  // namespace ring_detail

template <class T>
struct RingState {
    explicit RingState(std::size_t capacity) : slots(capacity < 1 ? 1 : capacity) {}

    std::mutex mu;
    std::vector<T> slots;
    std::uint64_t sent = 0;  // sequence number of the next value
    std::size_t receivers = 0;
    bool closed = false;
    RingWakeList waiters;
};

template <class T>
class RingReceiver {
public:
    using Recv = std::variant<T, RingLagged, RingClosed>;

    RingReceiver(RingReceiver&& o) noexcept
        : state_(std::move(o.state_)), next_(o.next_), wake_(std::move(o.wake_)) {}
    RingReceiver& operator=(RingReceiver&& o) noexcept {
        if (this != &o) {
            RingReceiver old(std::move(*this));
            state_ = std::move(o.state_);
            next_ = o.next_;
            wake_ = std::move(o.wake_);
        }
        return *this;
    }
    RingReceiver(const RingReceiver&) = delete;
    RingReceiver& operator=(const RingReceiver&) = delete;
    ~RingReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        --state_->receivers;
        if (wake_) std::erase(state_->waiters, wake_);
    }

    // The next value, a lag notice or the closed notice; none when nothing is pending. A lag
    // notice comes before the values still held; the closed notice only after all of them.
    std::optional<Recv> try_recv() {
        if (!state_) return Recv{RingClosed{}};
        std::lock_guard lock(state_->mu);
        const std::uint64_t cap = state_->slots.size();
        const std::uint64_t oldest = state_->sent > cap ? state_->sent - cap : 0;
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return Recv{RingLagged{missed}};
        }
        if (next_ < state_->sent) {
            Recv out{std::in_place_index<0>, state_->slots[next_ % cap]};
            ++next_;
            return out;
        }
        if (state_->closed) return Recv{RingClosed{}};
        return std::nullopt;
    }

    // Waits for try_recv to have something. Safe to cancel; the receiver stays usable.
    boost::asio::awaitable<Recv> recv() {
        for (;;) {
            if (auto r = try_recv()) co_return std::move(*r);
            if (!wake_) {
                auto ex = co_await boost::asio::this_coro::executor;
                wake_ = ring_detail::make_wake(ex);
                {
                    std::lock_guard lock(state_->mu);
                    state_->waiters.push_back(wake_);
                }
                // A send between the look above and the registration kicked nobody: look again.
                continue;
            }
            co_await ring_detail::park(wake_);
        }
    }

private:
    template <class>
    friend class Broadcast;
    RingReceiver(std::shared_ptr<RingState<T>> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    std::shared_ptr<RingState<T>> state_;
    std::uint64_t next_ = 0;
    std::shared_ptr<RingWake> wake_;
};

// The sending side; copies refer to the same ring. Closing is explicit (its owner decides when
// the channel ends).
template <class T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<RingState<T>>(capacity)) {}

    // A receiver of the values sent from now on.
    RingReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mu);
        ++state_->receivers;
        return RingReceiver<T>(state_, state_->sent);
    }

    // Stores the value, overwriting the oldest when full, and wakes the receivers. Without any
    // receiver the value is dropped without a trace: false.
    bool send(T value) const {
        RingWakeList wakes;
        {
            std::lock_guard lock(state_->mu);
            if (state_->receivers == 0) return false;
            state_->slots[state_->sent % state_->slots.size()] = std::move(value);
            ++state_->sent;
            wakes = state_->waiters;
        }
        ring_detail::kick_all(wakes);
        return true;
    }

    // Receivers get the closed notice once they have taken what is left.
    void close() const {
        RingWakeList wakes;
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
            wakes = state_->waiters;
        }
        ring_detail::kick_all(wakes);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mu);
        return state_->receivers;
    }
    std::size_t capacity() const { return state_->slots.size(); }

private:
    std::shared_ptr<RingState<T>> state_;
};

}  // namespace zd
