#include "text_spills.hpp"

#include <atomic>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {

namespace asio = boost::asio;

struct SpilledText::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

std::uint64_t SpilledText::copied() const { return copied_.load(std::memory_order_acquire); }

std::exception_ptr SpilledText::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

bool SpilledText::claim() {
    std::lock_guard lock(mu_);
    if (stepping_ || failure_ || copied() >= size_) return false;
    stepping_ = true;
    return true;
}

void SpilledText::wake_locked(std::vector<std::shared_ptr<Waiter>>& out) { out.swap(waiters_); }

void SpilledText::append(std::string_view bytes) {
    // Written outside the lock (a write may wait for the disk, and nobody else writes: one step
    // at a time), then counted: whoever sees the count sees the file.
    if (file_.fd() < 0) file_ = make_();
    file_.append(bytes);
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mu_);
        copied_.store(file_.size(), std::memory_order_release);
        wake_locked(woken);
    }
    for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
}

void SpilledText::end_step(std::exception_ptr failure) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mu_);
        stepping_ = false;
        if (failure && !failure_) failure_ = failure;
        wake_locked(woken);
    }
    for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> SpilledText::wait_past(std::uint64_t seen) {
    const auto executor = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(executor);
    {
        std::lock_guard lock(mu_);
        if (copied() > seen || !stepping_ || failure_) co_return;
        waiters_.push_back(w);
    }
    // A waiter cancelled meanwhile stays in the list until the next wake-up, which finds its
    // channel's buffer free and leaves the message there unread.
    (void)co_await w->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

struct TextSpills::State {
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<SpilledText>> map;
    std::atomic<std::uint64_t> made{0};
};

TextSpills::TextSpills() : state_(std::make_shared<State>()) {}

std::shared_ptr<SpilledText> TextSpills::find_or_make(const std::string& key, std::uint64_t size,
                                                      std::function<TempFile()> make) const {
    std::lock_guard lock(state_->mu);
    // Copies no answer holds any longer are gone; their entries go with the next look-up.
    std::erase_if(state_->map, [](const auto& e) { return e.second.expired(); });
    // A copy that failed (no room on the disk then) is not handed out again: the next answer tries
    // a copy of its own, which room come back since lets it make.
    if (auto it = state_->map.find(key); it != state_->map.end())
        if (auto found = it->second.lock(); found && !found->failure()) return found;
    // Counted once its file is made, not when it is only planned.
    auto made = std::make_shared<SpilledText>(size, [state = std::weak_ptr<State>(state_), make = std::move(make)] {
        TempFile file = make();
        if (auto s = state.lock()) s->made.fetch_add(1, std::memory_order_relaxed);
        return file;
    });
    state_->map[key] = made;
    return made;
}

std::size_t TextSpills::alive() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (const auto& e : state_->map) n += e.second.expired() ? 0 : 1;
    return n;
}

std::uint64_t TextSpills::made() const { return state_->made.load(std::memory_order_relaxed); }

}  // namespace zd
