// A server-wide budget of request body and answer bytes held in memory at once.
//
// Large bodies are charged as their bytes arrive (the first `floor` bytes of every body are free),
// and at their end by what decoding them costs; large answers by the bytes they hold of their own
// while they are written, plus each cached text they share, counted once however many answers
// write it. Holders wait (never fail) while the budget is spent, so together they never hold more
// than the total.
//
// No one client can fill it for everybody: a client (a signed-in user, else an address) holds at
// most `client_share` of it unless that is its only lease, and its waiters queue behind its own
// leases, not in front of anybody else's. A lease declares the most it may come to hold, and a
// grant that could leave the holders unable to finish one after the other waits (so bodies that
// grow as they arrive never deadlock each other). A lease whose transfer has stalled, while a
// waiter of another client has waited for longer than `preempt_after`, is ended through the
// callback its connection set, and its bytes come back.
//
// When the last lease is handed back, freed memory is handed back to the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zd::http {

class BodyBudget;
struct BudgetState;
struct BudgetHolder;

// Bytes held from the budget; given back when destroyed.
class BodyLease {
public:
    BodyLease() = default;
    BodyLease(BodyLease&& o) noexcept = default;
    BodyLease& operator=(BodyLease&& o) noexcept;
    ~BodyLease();

    // True once the budget has been asked for anything through this lease.
    bool held() const noexcept { return holder_ != nullptr; }
    // Bytes this lease holds: its own, plus every shared text it writes (each counted in full
    // here, once in the budget).
    std::uint64_t bytes() const;
    // Bytes of the shared texts alone.
    std::uint64_t shared_bytes() const;

    // The connection moving this lease's bytes: `cancel` ends the transfer when the budget takes
    // the lease back from a stalled client (called at most once, on any thread). While a transfer
    // is open, its last progress is what the budget looks at.
    void transfer_open(std::function<void()> cancel) const;
    void transfer_progress() const;
    void transfer_close() const;
    // True once the budget ended this lease's transfer.
    bool preempted() const;

private:
    friend class BodyBudget;
    void release();
    std::shared_ptr<BudgetHolder> holder_;
};

// A cached text an answer writes from where it lies: charged once for all the answers writing it.
struct SharedText {
    const void* key = nullptr;
    std::uint64_t bytes = 0;
};

struct BudgetOptions {
    std::uint64_t total = 64ull << 20;
    // Bodies and answers below this take nothing.
    std::uint64_t floor = 256ull << 10;
    // The most one client holds while it has more than one lease; 0: half the total.
    std::uint64_t client_share = 0;
    // A waiter of another client waiting this long ends transfers stalled for `stalled_after`.
    std::chrono::milliseconds preempt_after{std::chrono::seconds(1)};
    std::chrono::milliseconds stalled_after{std::chrono::seconds(5)};
};

class BodyBudget {
public:
    // Bodies below `floor` bytes take nothing; a body above `total` takes all of it.
    BodyBudget(std::uint64_t total, std::uint64_t floor);
    explicit BodyBudget(BudgetOptions options);

    // Waits until `bytes` (at most the total) are free for `client`. Safe to cancel.
    boost::asio::awaitable<BodyLease> acquire(std::uint64_t bytes, std::string client = {});
    // Grows `lease` to hold `to` bytes of its own (at most the total), waiting as acquire does.
    // `need` is the most it will ever hold (fixed by the first call; a later larger one is capped
    // to it). Safe to cancel: the lease keeps what it held before.
    boost::asio::awaitable<void> grow(BodyLease& lease, std::uint64_t to, std::uint64_t need, std::string client);
    // Makes `into` the charge of an answer about to be written: `own` bytes of its own and the
    // shared texts, paid first from what `into` and `from` hold (both are emptied into it), the
    // rest waited for. Own bytes under the floor, in an answer under the floor, take nothing.
    boost::asio::awaitable<void> settle(BodyLease& into, BodyLease& from, std::uint64_t own,
                                        std::vector<SharedText> shared, std::string client);

    bool exempt(std::uint64_t bytes) const;
    std::uint64_t floor() const;
    std::uint64_t total() const;
    // Bytes free now.
    std::uint64_t available() const;
    // Bytes held now by one client.
    std::uint64_t client_bytes(std::string_view client) const;
    // Large bodies handed back so far whose memory was trimmed afterwards (for tests).
    std::uint64_t trims() const;
    // Transfers ended because they stalled while others waited (for tests).
    std::uint64_t preemptions() const;

private:
    std::shared_ptr<BudgetState> state_;
};

// The process-wide budget: 64 MiB, bodies and answers of 256 KiB and more.
BodyBudget& body_budget();

}  // namespace zd::http
