/*
 * Wakes parked ring receivers through a one-slot channel: a kick fills the slot and a wait empties
 * it.
 */
#include "broadcast.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {

class RingWake {
public:
    explicit RingWake(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
    // try_send does not wait: with the slot already full the kick is dropped, which loses nothing,
    // as the pending one already ends the next wait.
    void kick() { channel_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

namespace ring_detail {

std::shared_ptr<RingWake> make_wake(const boost::asio::any_io_executor& ex) { return std::make_shared<RingWake>(ex); }

void kick_all(const RingWakeList& wakes) {
    for (const auto& w : wakes) w->kick();
}

boost::asio::awaitable<void> park(std::shared_ptr<RingWake> wake) { co_await wake->wait(); }

}  // namespace ring_detail
}  // namespace zd
