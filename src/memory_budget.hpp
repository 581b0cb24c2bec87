// The server's budget of working memory: what requests build in memory (decoded bodies, rebuilt
// documents, answers before they are sent) is charged here before it is built.
//
// One rule keeps it free of deadlocks and stalls: a charge is taken whole, at once, before the
// work starts, and handed back when the work ends; nobody holding a charge ever waits for more,
// and no charge is held while waiting on a client's network (bodies arrive into temporary files,
// answers leave from caches or temporary files). Waiters are served in turn by client, so one
// client's many requests queue behind each other, not in front of everybody else's. A charge
// larger than the whole budget waits until nothing else is held and then runs alone.
//
// Small work never waits long behind large work: a small charge that the budget cannot grant at
// once (it is full, or a larger charge waits for it ahead) takes a slice kept beside the budget for
// small charges alone, in the same turns. Large work never takes the slice, and small work in it
// never holds what large work waits for; the slice's bytes count in the server's memory bound.
//
// Answers read while they are sent hold nothing of either: the pieces they read and write at their
// clients' pace come out of a share of their own beside them, which all such answers draw from
// together, first come first served, so that what they hold stays bounded however many there are
// and however slowly their clients read, and other work never waits for them.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zd {

struct BudgetState;

// Bytes taken from a MemoryBudget, handed back when released or destroyed.
class Charge {
public:
    Charge() = default;
    Charge(Charge&& o) noexcept;
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

    // The bytes asked for (a charge larger than the budget takes all of it and asks for more).
    std::uint64_t bytes() const noexcept { return bytes_; }
    // True when the budget was asked at all (charges under its floor take nothing).
    bool held() const noexcept { return state_ != nullptr; }
    void release() noexcept;
    // Hands back at once what is held beyond `bytes` (nothing when it holds no more), without
    // waiting: the work no longer needs it. Below the budget's floor nothing stays held.
    void lower(std::uint64_t bytes) noexcept;

    // Where the bytes come from.
    enum class Pool : std::uint8_t { Total, Slice, Streams };

private:
    friend class MemoryBudget;
    std::shared_ptr<BudgetState> state_;
    std::uint64_t taken_ = 0;  // of the pool
    std::uint64_t bytes_ = 0;
    Pool pool_ = Pool::Total;
};

// A cache entry that work charged larger than the whole budget reuses: its `bytes`, as the work
// counted them in its charge. Room is made for the work without letting the entry go (the work
// would rebuild it), and the entry, held both by the cache and by the charge, counts as room the
// work already has.
struct Kept {
    std::string key;
    std::uint64_t bytes = 0;
};

struct MemoryBudgetOptions {
    std::uint64_t total = std::uint64_t{64} << 20;
    // Charges below this take nothing and never wait: work this small is part of what each
    // connection may hold anyway.
    std::uint64_t floor = std::uint64_t{64} << 10;
    // Charges up to `small` that the budget cannot grant at once take from `slice`, bytes kept
    // beside the total for them alone (16 MiB for charges up to 8 MiB in the default budget: a
    // small push or read charges a few hundred kilobytes, the read of a project of 200 KB rebuilt
    // from the pushes since its last snapshot up to about 3.5 MB, a push to it that must rebuild
    // it and also writes its periodic snapshot about 5 MB).
    std::uint64_t slice = total / 4;
    std::uint64_t small = total / 8;
    // The share the pieces of answers read while they are sent draw from together (MemoryBudget::
    // piece), beside the total and the slice: enough for a fast reader's two pieces of 4 MiB and
    // a few hundred slow readers' small ones. 0: pieces are not counted.
    std::uint64_t streams = total / 4;
    // Called (on the blocking pool, without the budget's lock) with what a charge larger than the
    // whole budget needs beyond it and beyond the entry it keeps (see Kept), when it is granted,
    // and the key of that entry (empty: none): the caches make that much room, keeping the entry.
    std::function<void(std::uint64_t, std::string_view)> make_room;
    // The bytes of the cache entry of `key` now (0 when it is gone): how much of a kept entry
    // still counts as room.
    std::function<std::uint64_t(std::string_view)> kept_bytes;
};

// Copies are handles to the same budget.
class MemoryBudget {
public:
    MemoryBudget();
    explicit MemoryBudget(MemoryBudgetOptions options);

    // Waits for `bytes` (at most the total) and takes them. `client` (a signed-in user, else an
    // address) decides the turn: the longest-waiting client goes first, one grant at a time; a
    // small charge that cannot be granted in turn takes the slice, in the same order among small
    // charges. Safe to cancel: a cancelled waiter leaves the queue.
    // `kept_key`, `kept_bytes`: the cache entry the work reuses (Kept), for a charge larger than the
    // whole budget. Passed apart: built as a Kept for the call, it was freed twice (GCC 12) when a
    // wait was cancelled.
    boost::asio::awaitable<Charge> acquire(std::uint64_t bytes, std::string client = {}, std::string kept_key = {},
                                           std::uint64_t kept_bytes = 0) const;

    // A piece of the streams' share: as much of `most` as the share has free, but at least `least`
    // (the whole share when it is smaller), waiting while it has less. Waiters are served first come,
    // first served: an answer that gives its piece back and asks again queues behind the others.
    // The charge's bytes() are what was granted. Safe to cancel, as acquire.
    boost::asio::awaitable<Charge> piece(std::uint64_t least, std::uint64_t most) const;
    // The same only at once: when nobody waits for the share and it has `least` free; else an
    // empty charge (bytes() 0). Whoever holds a piece asks for another only this way, so that
    // nobody waits for the share while holding part of it.
    Charge try_piece(std::uint64_t least, std::uint64_t most) const;

    // Ends every wait now with WaitEndedByStop: at shutdown, once the grace period is over.
    // Returns how many waits it ended.
    std::size_t cancel_waiting() const;

    std::uint64_t total() const noexcept;
    std::uint64_t floor() const noexcept;
    // Bytes free now, of the total and of the slice.
    std::uint64_t available() const;
    std::uint64_t slice_available() const;
    // The streams' share, what of it is free now, and the answers waiting for a piece.
    std::uint64_t streams() const noexcept;
    std::uint64_t streams_available() const;
    std::size_t streams_waiting() const;
    // Charges waiting now.
    std::size_t waiting() const;
    // Largest charge asked for so far (for tests and benchmarks).
    std::uint64_t largest() const;
    // The most that charges held at once asked for together, what they asked beyond the total
    // included (for tests and benchmarks).
    std::uint64_t peak_held() const;
    // The most the streams' pieces held at once, and the largest piece granted (for tests and
    // benchmarks).
    std::uint64_t streams_peak() const;
    std::uint64_t largest_piece() const;

private:
    std::shared_ptr<BudgetState> state_;
};

// What a wait for memory ended by the stop (cancel_waiting) throws: not a fault of the request,
// which is left without an answer like every other request the stop closes. A system_error with
// asio::error::operation_aborted, as any other cancelled wait.
class WaitEndedByStop : public boost::system::system_error {
public:
    WaitEndedByStop() : boost::system::system_error(boost::asio::error::operation_aborted) {}
};

// Thrown by work that needs more memory than its request holds, before it builds anything: the
// request gives its charge back, waits for `bytes` and runs the work again.
// `kept`: the cache entry the work reuses, counted in `bytes` (see Kept).
class NeedMore : public std::exception {
public:
    explicit NeedMore(std::uint64_t bytes, Kept kept = {}) : bytes_(bytes), kept_(std::move(kept)) {}
    std::uint64_t bytes() const noexcept { return bytes_; }
    const Kept& kept() const noexcept { return kept_; }
    const char* what() const noexcept override { return "more working memory needed"; }

private:
    std::uint64_t bytes_;
    Kept kept_;
};

// What one unit of work may build: the charge its request holds (needs under the budget's floor
// are free). The work adds up what it needs as it learns it, before building it.
class Allowance {
public:
    Allowance(std::uint64_t held, std::uint64_t floor) : held_(held), floor_(floor) {}
    // Adds `bytes`; throws NeedMore with the total when it is over the charge, plus `later`: at
    // most what the work goes on to need after this, so that the next try is charged enough.
    void need(std::uint64_t bytes, std::uint64_t later = 0) {
        needed_ = add(needed_, bytes);
        if (needed_ > held_ && needed_ >= floor_) throw NeedMore(add(needed_, later), kept_);
    }
    // The work reuses the cache entry of `key`, of which `bytes` are counted in what it needs:
    // room is made for it without letting that entry go.
    void keep(std::string key, std::uint64_t bytes) { kept_ = Kept{std::move(key), bytes}; }
    std::uint64_t needed() const noexcept { return needed_; }

private:
    static std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept { return b > ~a ? ~std::uint64_t{0} : a + b; }

    std::uint64_t held_;
    std::uint64_t floor_;
    std::uint64_t needed_ = 0;
    Kept kept_;
};

// Hands memory the allocator keeps free back to the system, off the event loops. After small
// frees (a connection, a cache entry of a megabyte or more): once the server is quiet (no work
// charged and no request begun for a second), or a few seconds later when it never is.
void trim_memory_soon();
// After `bytes` were freed at once (the work of a charge, large values freed on the blocking pool):
// from a megabyte on, as trim_memory_soon, but at once (a fifth of a second after the last trim at
// the earliest) once what was freed since the last trim reaches `prompt` bytes; less asks nothing.
void trim_after_work(std::uint64_t bytes, std::uint64_t prompt);
// The same at once, on the calling thread (the blocking pool, never an event loop): for work that
// goes on under the same charge after freeing something of the budget's size or more, so that
// what follows does not build beside it in another arena.
void trim_memory_now();
// A request begins: the server is not quiet.
void note_request();
// Trims done so far (for tests).
std::uint64_t memory_trims();
// Trims done so far and the time they took (for tests and benchmarks).
struct TrimStats {
    std::uint64_t count = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t longest_ns = 0;
};
TrimStats memory_trim_stats();

}  // namespace zd
