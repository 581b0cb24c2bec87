// The session machinery shared by the project websocket and the user websocket.
//
// One task owns a session and is its only writer, one frame at a time. Helper tasks wait on the
// sources that cannot be polled without consuming them (the socket reader, the bus, the hub's
// channels); each parks what it got in its slot of the session's board, wakes the owner, and
// waits for the owner to take it before it looks again, so a slow client holds back its own
// helpers and nothing piles up: the bus slot is taken only once its frame is written, so the
// events a client that stops reading has not had wait in the bus's ring (which counts those it
// loses), and presence changes are merged into the newest list. The socket read is never
// cancelled (a websocket read cut off mid-frame breaks the stream): it ends when the connection
// closes. The other helpers are cancelled when the session stops. A plain timer callback (Ticker)
// ticks for the periodic check; it also gives up a write whose client has taken nothing for too
// long (a client that is gone).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/websocket.hpp"
#include "routes/ws.hpp"

namespace zd::routes::wsbase {

// The websocket layer's limits of a session with these options.
inline http::WsLimits limits_of(const ws::SessionOptions& options, std::size_t max_message) {
    http::WsLimits limits;
    limits.max_message = max_message;
    limits.write_timeout = options.write_timeout;
    limits.close_timeout = options.close_timeout;
    limits.idle_timeout = options.idle_timeout;
    limits.send_buffer = options.send_buffer;
    return limits;
}

// A wake-up on the session's strand: a flag plus a parked timer that notify() cancels. Far
// lighter than a channel, which matters with thousands of idle sessions.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    void notify() {
        set_ = true;
        timer_.cancel();
    }
    // Returns once notified (at once when that already happened) or when the waiting task is
    // cancelled; callers look at their own state afterwards.
    boost::asio::awaitable<void> wait() {
        if (!set_) {
            timer_.expires_at(boost::asio::steady_timer::time_point::max());
            auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
        }
        set_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

// A random number below n, for the fair choice among ready sources.
inline std::size_t draw(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<std::size_t>(rng()) % n;
}

// The slots of a session with N sources, used on the session's strand only.
template <std::size_t N>
struct Board {
    explicit Board(const boost::asio::any_io_executor& ex) : wake(ex), acks(make_events(ex, std::make_index_sequence<N>{})) {}

    // Which slots hold something.
    std::array<bool, N> ready{};
    Event wake;
    std::array<Event, N> acks;
    std::array<boost::asio::cancellation_signal, N> cancels;
    // Held by its own pending wait, so that it lives exactly as long as it ticks.
    std::weak_ptr<boost::asio::steady_timer> timer;
    bool stopped = false;

    // Called by a helper.
    void park(std::size_t s) {
        ready[s] = true;
        wake.notify();
    }
    // Waits until the owner took the slot; false when the session is stopping.
    boost::asio::awaitable<bool> wait_taken(std::size_t s) {
        while (ready[s] && !stopped) co_await acks[s].wait();
        co_return !stopped;
    }
    void taken(std::size_t s) {
        ready[s] = false;
        acks[s].notify();
    }
    // A ready slot: the starting point is drawn at random, the others follow in cyclic order.
    std::optional<std::size_t> pick() const {
        const std::size_t first = draw(N);
        for (std::size_t k = 0; k < N; ++k)
            if (ready[(first + k) % N]) return (first + k) % N;
        return std::nullopt;
    }
    // Wakes every helper waiting for its slot to be taken, cancels the helpers in
    // [first_cancel, end_cancel) and the ticker.
    void stop(std::size_t first_cancel, std::size_t end_cancel) {
        stopped = true;
        for (auto& a : acks) a.notify();
        for (std::size_t i = first_cancel; i < end_cancel; ++i) cancels[i].emit(boost::asio::cancellation_type::terminal);
        if (auto t = timer.lock()) t->cancel();
    }

private:
    template <std::size_t... I>
    static std::array<Event, N> make_events(const boost::asio::any_io_executor& ex, std::index_sequence<I...>) {
        return {{((void)I, Event(ex))...}};
    }
};

// The socket reader helper: parks every message in `slot` of a session that has `board`,
// `socket` and `socket_msg`; ends after the connection's last message.
template <class S>
boost::asio::awaitable<void> read_socket(std::shared_ptr<S> s, std::size_t slot) {
    for (;;) {
        http::WsMessage m = co_await s->socket->read();
        if (s->board.stopped) co_return;
        const bool last = m.kind == http::WsMessage::Kind::Closed || m.kind == http::WsMessage::Kind::Failed;
        s->socket_msg = std::move(m);
        s->board.park(slot);
        if (last) co_return;
        if (!co_await s->board.wait_taken(slot)) co_return;
    }
}

// The check timer is a plain callback, not a task: it ticks on its own schedule even while the
// owner is stuck in a write, which it then gives up (a client that stopped reading). A tick that
// comes while the previous one is still parked is merged into it.
template <class S>
struct Ticker {
    std::shared_ptr<S> s;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds interval;
    std::size_t slot;

    void arm() {
        timer->expires_at(due);
        timer->async_wait(*this);
    }
    void operator()(const boost::system::error_code& ec) {
        if (ec || s->board.stopped) return;
        if (s->socket->abort_stuck_write()) return;  // the owner's write fails and ends the session
        // The first tick is due one interval after the start; a late one does not shift the rest.
        due += interval;
        if (!s->board.ready[slot]) s->board.park(slot);
        arm();
    }
};

// Starts the ticker of a session: first tick one interval from now.
template <class S>
void start_ticker(const std::shared_ptr<S>& s, std::chrono::milliseconds interval, std::size_t slot) {
    auto timer = std::make_shared<boost::asio::steady_timer>(s->socket->executor());
    s->board.timer = timer;
    Ticker<S>{s, timer, std::chrono::steady_clock::now() + interval, interval, slot}.arm();
}

// Runs a cancellable helper task on the session's strand.
template <class S, class Task>
void spawn_helper(const std::shared_ptr<S>& s, std::size_t slot, Task task) {
    auto ex = s->socket->executor();
    boost::asio::co_spawn(ex, std::move(task),
                          boost::asio::bind_cancellation_slot(s->board.cancels[slot].slot(), boost::asio::detached));
}

}  // namespace zd::routes::wsbase
