// A server-wide budget of request body bytes held in memory at once. Large whole-body reads
// take their share before reading and wait (never fail) while the budget is spent, so a burst of
// big requests costs at most the budget together; when the last large body is let go, freed
// memory is handed back to the system.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zd::http {

class BodyBudget;

// Bytes held from the budget; given back when destroyed.
class BodyLease {
public:
    BodyLease() = default;
    BodyLease(BodyLease&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    BodyLease& operator=(BodyLease&& o) noexcept;
    ~BodyLease();
    std::uint64_t bytes() const { return bytes_; }

private:
    friend class BodyBudget;
    struct State;
    BodyLease(std::shared_ptr<State> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void release();

    std::shared_ptr<State> budget_;
    std::uint64_t bytes_ = 0;
};

class BodyBudget {
public:
    // Bodies below `floor` bytes take nothing; a body above `total` takes all of it.
    BodyBudget(std::uint64_t total, std::uint64_t floor);

    // Waits until `bytes` (at most the total) are free, first come first served. Safe to cancel.
    boost::asio::awaitable<BodyLease> acquire(std::uint64_t bytes);
    bool exempt(std::uint64_t bytes) const;
    // Bytes free now.
    std::uint64_t available() const;
    // Large bodies handed back so far whose memory was trimmed afterwards (for tests).
    std::uint64_t trims() const;

private:
    std::shared_ptr<BodyLease::State> state_;
};

// The process-wide budget: 64 MiB, bodies of 256 KiB and more.
BodyBudget& body_budget();

}  // namespace zd::http
