// How the server asks a connection at work to end so that another address's connection finds
// room at the connection cap. A handler that only waits for time (a long poll) waits through
// wait_for_time(), and ends that wait at once when asked, answering as if its time had run out; a
// websocket registers what closes it with "going away". Made and asked on the connection's loop;
// what it is doing is read from other threads.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd::http {

class MakeRoom {
public:
    // What the connection is doing that can be ended for room, besides waiting for a request.
    enum Doing : int { Working, WaitingForTime, Socket };

    explicit MakeRoom(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    MakeRoom(const MakeRoom&) = delete;
    MakeRoom& operator=(const MakeRoom&) = delete;

    Doing doing() const { return static_cast<Doing>(doing_.load(std::memory_order_acquire)); }

    // Ends a wait for time at once, and closes a registered websocket. Later waits end at once.
    void ask() {
        asked_ = true;
        timer_.cancel();
        if (auto close = std::exchange(close_socket_, {})) close();
    }
    bool asked() const { return asked_; }

    // Runs `wait` unless asked first (or meanwhile): what it gives, or none when asked. The wait
    // must be safe to cancel.
    template <class T>
    boost::asio::awaitable<std::optional<T>> wait_for_time(boost::asio::awaitable<T> wait) {
        using namespace boost::asio::experimental::awaitable_operators;
        if (asked_) co_return std::nullopt;
        doing_.store(WaitingForTime, std::memory_order_release);
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        auto until_asked = [this]() -> boost::asio::awaitable<void> {
            if (asked_) co_return;
            auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
        };
        auto got = co_await (std::move(wait) || until_asked());
        doing_.store(Working, std::memory_order_release);
        if (got.index() == 0) co_return std::get<0>(std::move(got));
        co_return std::nullopt;
    }

    // The connection became a websocket: `close` closes it with "going away" when asked.
    void socket(std::function<void()> close) {
        close_socket_ = std::move(close);
        doing_.store(Socket, std::memory_order_release);
        if (asked_) ask();
    }

private:
    boost::asio::steady_timer timer_;
    bool asked_ = false;
    std::function<void()> close_socket_;
    std::atomic<int> doing_{Working};
};

}  // namespace zd::http
