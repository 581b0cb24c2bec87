#include "db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "db_log.hpp"
#include "db_room.hpp"
#include "dispose.hpp"
#include "fts_parts.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "private_files.hpp"
#include "schema.hpp"
#include "temp_file.hpp"

namespace zd {

using detail::rollback_if_open;
using detail::wal_file;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;
// The busy timeout of connections opened from now on (detail::set_busy_timeout).
std::atomic<int> busy_timeout{kBusyTimeoutMs};
constexpr int kBackupPagesPerStep = 100;

// The test hook run after each unit with its processor time, else null.
std::atomic<void (*)(std::chrono::nanoseconds)> after_unit{nullptr};

std::string errmsg(sqlite3* conn) { return conn ? sqlite3_errmsg(conn) : "out of memory"; }

// The failure of the connection's last call, made with errno cleared: a write the disk had no
// room for is the client's 507, a database busy past the busy timeout (its lock held by another
// connection) the client's 503, anything else an internal "db: " error (with `text`, else the
// connection's). A failed write is told by the errno it left, as SQLite does not always keep it
// (sqlite3_system_errno).
ApiError failure(sqlite3* conn, const char* text = nullptr) {
    const int err = errno;
    const int code = conn ? sqlite3_extended_errcode(conn) : SQLITE_NOMEM;
    if (code == SQLITE_FULL ||
        ((code & 0xff) == SQLITE_IOERR && (no_space_errno(err) || no_space_errno(sqlite3_system_errno(conn)))))
        return ApiError::disk_full();
    if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) return ApiError::db_busy(text ? text : errmsg(conn));
    return ApiError::db(text ? text : errmsg(conn));
}

// Runs SQL text that may hold several statements; rows they yield are dropped.
void exec_batch(sqlite3* conn, const char* sql) {
    char* err = nullptr;
    errno = 0;
    if (sqlite3_exec(conn, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        ApiError failed = failure(conn, err);
        sqlite3_free(err);
        throw failed;
    }
}

// First column of the first row of a statement without parameters (a pragma read).
std::int64_t read_i64(sqlite3* conn, const char* sql) {
    sqlite3_stmt* st = nullptr;
    errno = 0;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) throw failure(conn);
    int rc = sqlite3_step(st);
    std::int64_t v = 0;
    bool have = rc == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER;
    if (have) v = sqlite3_column_int64(st, 0);
    std::optional<ApiError> what;
    if (!have)
        what = rc == SQLITE_ROW || rc == SQLITE_DONE ? ApiError::db(std::string("no integer result from ") + sql) : failure(conn);
    sqlite3_finalize(st);
    if (what) throw *what;
    return v;
}

// Brings the schema up to date, one transaction per migration so that user_version always
// names the last migration applied completely.
void init(sqlite3* conn) {
    std::int64_t found = read_i64(conn, "PRAGMA user_version");
    const auto& texts = schema::migrations();
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(texts.size()); ++i) {
        if (i <= found) continue;
        exec_batch(conn, "BEGIN DEFERRED");
        try {
            exec_batch(conn, std::string(texts[i - 1]).c_str());
            exec_batch(conn, ("PRAGMA user_version = " + std::to_string(i)).c_str());
            exec_batch(conn, "COMMIT");
        } catch (...) {
            rollback_if_open(conn);
            throw;
        }
        log::get("zd_revev::db")->info("applied database migration {}", i);
    }
}

}  // namespace

void detail::rollback_if_open(sqlite3* conn) noexcept {
    // ROLLBACK's own failure is of no use to anyone: the caller already has the real error.
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Prepared statements, keyed by SQL text, least recently used last. A statement is taken out
// while in use and put back afterwards, so a nested use of the same text (a mapper that runs a
// query) gets a statement of its own and eviction never finalises a running statement.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() {
        for (auto& e : lru_) sqlite3_finalize(e.second);
    }

    sqlite3_stmt* take(sqlite3* conn, std::string_view sql) {
        if (auto it = index_.find(std::string(sql)); it != index_.end()) {
            sqlite3_stmt* st = it->second->second;
            lru_.erase(it->second);
            index_.erase(it);
            return st;
        }
        return prepare(conn, sql);
    }

    void give_back(std::string_view sql, sqlite3_stmt* st) noexcept {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        try {
            std::string key(sql);
            if (index_.count(key)) {
                sqlite3_finalize(st);
                return;
            }
            lru_.emplace_front(key, st);
            index_.emplace(std::move(key), lru_.begin());
        } catch (...) {
            sqlite3_finalize(st);
            return;
        }
        while (lru_.size() > Db::kStatementCacheSize) {
            index_.erase(lru_.back().first);
            sqlite3_finalize(lru_.back().second);
            lru_.pop_back();
        }
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : lru_) out.push_back(e.first);
        return out;
    }

private:
    static sqlite3_stmt* prepare(sqlite3* conn, std::string_view sql) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail) !=
            SQLITE_OK)
            throw ApiError::db(errmsg(conn));
        if (!st) throw ApiError::db("empty statement");
        // Only the first statement of a text would run; refuse the rest instead of ignoring it.
        const char* end = sql.data() + sql.size();
        if (tail && tail < end) {
            sqlite3_stmt* next = nullptr;
            int rc = sqlite3_prepare_v2(conn, tail, static_cast<int>(end - tail), &next, nullptr);
            sqlite3_finalize(next);
            if (rc != SQLITE_OK || next) {
                sqlite3_finalize(st);
                throw ApiError::db("more than one statement in one call");
            }
        }
        return st;
    }

    std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
    std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
};

// The database thread. After a unit it spins for a fifth of a millisecond before it parks, so
// a burst of requests (each one or two units apart) never pays a thread wake-up per unit, while
// an idle server's database thread sleeps. The reading connection's thread, which takes reads
// only while the writer is held up by long units, parks at once.
class DbWorker {
public:
    static std::shared_ptr<DbWorker> start(bool spin) {
        auto w = std::shared_ptr<DbWorker>(new DbWorker());
        w->spin_ = spin;
        w->thread_ = std::thread([w] { w->loop(); });
        return w;
    }
    // Stops the thread once the queue is empty; joins it unless called from it (the last unit
    // may let go of the connection it ran on).
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else if (thread_.joinable()) thread_.join();
    }
    void submit(std::unique_ptr<detail::DbUnit> unit, bool long_unit, bool refusable) {
        bool wake;
        {
            std::lock_guard lock(mu_);
            in_flight_.fetch_add(1, std::memory_order_acq_rel);
            if (long_unit) long_units_.fetch_add(1, std::memory_order_relaxed);
            const std::int64_t now = now_ns();
            queue_.push_back({now, long_unit, long_unit && refusable, std::move(unit)});
            if (queue_.size() == 1) front_since_.store(now, std::memory_order_relaxed);
            queued_.store(queue_.size(), std::memory_order_release);
            wake = parked_;
        }
        if (wake) cv_.notify_one();
    }

    // Units queued or running whose result has not yet been handed back.
    std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }

    // Units known to be long start only while `may` says so (the log has room for them); the
    // others go on past them. Set before the first unit; poke() once `may` may have changed.
    void gate_long(std::function<bool()> may) { may_start_long_ = std::move(may); }
    void poke() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }
    // Work for the thread between two units (the log's cut): run, after a unit or while idle, once
    // the time it last asked for or was asked for by between_at has come. Set before the first unit.
    using Clock = std::chrono::steady_clock;
    // `work` is told whether no unit waits (idle).
    void between_units(std::function<std::optional<Clock::time_point>(bool idle)> work) { between_ = std::move(work); }
    void between_at(Clock::time_point at) {
        {
            std::lock_guard lock(mu_);
            if (!between_at_ || at < *between_at_) between_at_ = at;
        }
        cv_.notify_all();
    }

    // Whether a unit queued now waits only behind short ones: none queued or running is known to
    // be long, the one running has not run for kLongUnit, none queued has waited that long, and
    // few are queued. A small read then queues here rather than paying a wake-up of another
    // thread; behind large work it would wait long, also behind a large unit that has only begun.
    bool quick() const {
        if (long_units_.load(std::memory_order_relaxed) != 0) return false;
        const std::int64_t now = now_ns();
        const std::int64_t running = unit_since_.load(std::memory_order_relaxed);
        const std::int64_t waiting = front_since_.load(std::memory_order_relaxed);
        if (running != 0 && now - running >= kLongUnit.count()) return false;
        if (waiting != 0 && now - waiting >= kLongUnit.count()) return false;
        return queued_.load(std::memory_order_relaxed) < kQuickQueue;
    }

    // Starts no further unit and waits, at most `within`, for the one running to end; true when
    // none runs any more. For the end of the process: a transaction under way commits or rolls
    // back whole rather than being cut, and what is still queued was never answered.
    bool hold(std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.notify_all();
        return cv_.wait_for(lock, within, [&] { return !running_; });
    }

private:
    static constexpr auto kSpin = std::chrono::microseconds(200);
    static constexpr std::chrono::nanoseconds kLongUnit = std::chrono::milliseconds(2);
    static constexpr std::size_t kQuickQueue = 32;
    DbWorker() = default;

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (held_) {
                cv_.wait(lock, [&] { return stopping_; });
                return;
            }
            // The first unit that may start: a long one waits while the gate is shut, the units
            // behind it go on.
            auto next = queue_.begin();
            // Not once stopping: the gate asks the log's copier, which may be gone by then.
            if (!queue_.empty() && !stopping_ && may_start_long_ && !may_start_long_()) {
                // Long units that would rather be refused than wait here go back to their callers,
                // who wait for room holding nothing (Db::run_long).
                if (refuse_waiting_locked(lock)) continue;
                next = std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) { return !q.long_unit; });
            }
            if (next == queue_.end() && !queue_.empty()) {
                if (stopping_) return;
                const std::size_t seen = queue_.size();
                park_locked(lock, [&] { return stopping_ || held_ || queue_.size() != seen || may_start_long_(); });
                continue;
            }
            if (queue_.empty()) {
                if (stopping_) return;
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + (spin_ ? kSpin : std::chrono::microseconds(0));
                while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    cpu_relax();
                lock.lock();
                park_locked(lock, [&] { return !queue_.empty() || stopping_ || held_; });
                continue;
            }
            auto unit = std::move(next->unit);
            const bool long_unit = next->long_unit;
            queue_.erase(next);
            queued_.store(queue_.size(), std::memory_order_release);
            front_since_.store(queue_.empty() ? 0 : queue_.front().since, std::memory_order_relaxed);
            running_ = true;
            lock.unlock();
            unit_since_.store(now_ns(), std::memory_order_relaxed);
            void (*const after)(std::chrono::nanoseconds) = after_unit.load(std::memory_order_acquire);
            const std::chrono::nanoseconds cpu_before = after ? detail::thread_cpu() : std::chrono::nanoseconds{};
            unit->run();
            unit.reset();
            if (after) after(detail::thread_cpu() - cpu_before);
            unit_since_.store(0, std::memory_order_relaxed);
            if (long_unit) long_units_.fetch_sub(1, std::memory_order_relaxed);
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
            lock.lock();
            run_between_locked(lock);
            running_ = false;
            if (held_) cv_.notify_all();
        }
    }

    // With the lock held: refuses the queued long units that asked for it (LogHasNoRoom), with the
    // lock let go meanwhile; whether there were any.
    bool refuse_waiting_locked(std::unique_lock<std::mutex>& lock) {
        std::vector<std::unique_ptr<detail::DbUnit>> refused;
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (!it->refusable) {
                ++it;
                continue;
            }
            refused.push_back(std::move(it->unit));
            it = queue_.erase(it);
        }
        if (refused.empty()) return false;
        queued_.store(queue_.size(), std::memory_order_release);
        front_since_.store(queue_.empty() ? 0 : queue_.front().since, std::memory_order_relaxed);
        lock.unlock();
        for (auto& unit : refused) {
            unit->refuse(std::make_exception_ptr(LogHasNoRoom()));
            // What the unit was to write (a document's tree) is freed where it holds nobody up.
            free_on_pool(std::move(unit));
            long_units_.fetch_sub(1, std::memory_order_relaxed);
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        }
        lock.lock();
        return true;
    }

    // With the lock held: waits until `woken` says so, doing the work between units whenever it
    // is due meanwhile (a gated long unit may wait for it).
    template <class Woken>
    void park_locked(std::unique_lock<std::mutex>& lock, Woken woken) {
        parked_ = true;
        while (!woken()) {
            if (!between_at_) {
                cv_.wait(lock);
            } else if (Clock::now() < *between_at_) {
                cv_.wait_until(lock, *between_at_);
            } else {
                running_ = true;
                run_between_locked(lock);
                running_ = false;
                if (held_) cv_.notify_all();
            }
        }
        parked_ = false;
    }

    // With the lock held, while running_ is set as for a unit: the work between units once it is
    // due, unless the thread stops or is held (its connection may then be closing). Nothing is
    // called while none is due: this runs after every unit.
    void run_between_locked(std::unique_lock<std::mutex>& lock) {
        if (!between_ || stopping_ || held_ || !between_at_ || Clock::now() < *between_at_) return;
        between_at_.reset();
        const bool idle = queue_.empty();
        lock.unlock();
        const auto at = between_(idle);
        lock.lock();
        if (at && (!between_at_ || *at < *between_at_)) between_at_ = at;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    struct Queued {
        std::int64_t since;  // when it was queued
        bool long_unit;
        bool refusable;  // refused rather than kept waiting while the log has no room
        std::unique_ptr<detail::DbUnit> unit;
    };
    std::deque<Queued> queue_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> in_flight_{0};
    // Units queued or running that were known to be long when queued (Db::run).
    std::atomic<std::size_t> long_units_{0};
    // When the running unit began and when the first one queued was queued (0: none).
    std::atomic<std::int64_t> unit_since_{0};
    std::atomic<std::int64_t> front_since_{0};
    bool parked_ = false;
    bool stopping_ = false;
    bool held_ = false;
    bool running_ = false;
    bool spin_ = true;
    std::function<bool()> may_start_long_;
    std::function<std::optional<Clock::time_point>(bool)> between_;
    std::optional<Clock::time_point> between_at_;
    std::thread thread_;
};

struct DbInner {
    // The writing connection, or (`reading`) the connection beside it that reads only.
    DbInner(sqlite3* c, bool reading_only)
        : conn(c), reading(reading_only), checkpointer(reading_only ? nullptr : detail::LogCopier::attach(c)) {
        if (!checkpointer) return;
        detail::LogCopier* log = checkpointer.get();
        worker->gate_long([log] { return log->long_may_start(); });
        checkpointer->on_room([w = std::weak_ptr<DbWorker>(worker)] {
            if (auto worker = w.lock()) worker->poke();
        });
        checkpointer->on_cut([w = std::weak_ptr<DbWorker>(worker)](DbWorker::Clock::time_point at) {
            if (auto worker = w.lock()) worker->between_at(at);
        });
        // Runs on the worker's thread only while it neither stops nor is held, so this connection
        // is open: closing it (Db::close, the destructor) stops or holds the worker first.
        worker->between_units([this](bool idle) -> std::optional<DbWorker::Clock::time_point> {
            std::lock_guard lock(mu);
            if (!conn || poisoned || !checkpointer) return std::nullopt;
            return checkpointer->cut_file(conn, idle);
        });
    }
    DbInner(const DbInner&) = delete;
    DbInner& operator=(const DbInner&) = delete;
    ~DbInner() {
        // The reading connections close before the writer, whose close must be the last one.
        long_reader.reset();
        reader.reset();
        worker->stop();
        close();
    }
    // With the lock held or from the destructor, once no unit runs any more. The checkpointing
    // connection closes first, so that the writer's close, the last one, copies what is left of
    // the log and removes it.
    void close() {
        if (!conn) return;
        sqlite3_wal_hook(conn, nullptr, nullptr);
        checkpointer.reset();
        sqlite3_update_hook(conn, nullptr, nullptr);
        sqlite3_rollback_hook(conn, nullptr, nullptr);
        cache = std::make_unique<StatementCache>();
        sqlite3_finalize(begin_stmt);
        sqlite3_finalize(commit_stmt);
        begin_stmt = commit_stmt = nullptr;
        sqlite3_close_v2(conn);
        conn = nullptr;
    }

    // Null once closed.
    sqlite3* conn;
    // A connection that reads only: its units begin deferred, and it keeps no views.
    const bool reading;
    // The writer's reading connection, when the database is a file in WAL mode, and the one kept
    // apart for long reads (Db::read_apart).
    std::shared_ptr<DbInner> reader;
    std::shared_ptr<DbInner> long_reader;
    std::mutex mu;
    // Set when a unit of work faulted while holding the lock; final for the process.
    bool poisoned = false;
    std::unique_ptr<StatementCache> cache = std::make_unique<StatementCache>();
    // The transaction brackets, compiled once: every unit of work runs both.
    sqlite3_stmt* begin_stmt = nullptr;
    sqlite3_stmt* commit_stmt = nullptr;
    // Asynchronous units of work queue for one thread of their own instead of parking pool
    // threads on the mutex: the blocking pool stays free for hashing and file work.
    std::shared_ptr<DbWorker> worker = DbWorker::start(!reading);
    // The views kept beside the connection (Tx::view), told of row changes and rollbacks.
    std::vector<std::pair<std::type_index, std::unique_ptr<ChangeListener>>> views;
    std::unique_ptr<detail::LogCopier> checkpointer;
    // Asked before the first write of each unit (Db::keep_room); none: never.
    std::unique_ptr<detail::DbRoom> room;
    // What the running unit may take of the disk, and whether it has asked already.
    DiskUse use = DiskUse::Unchecked;
    bool room_asked = true;
};

void Db::keep_room(std::shared_ptr<DiskSpace> space) {
    std::lock_guard<std::mutex> lock(inner_->mu);
    inner_->room = std::make_unique<detail::DbRoom>(std::move(space));
}

void Db::submit(DbInner& inner, std::unique_ptr<detail::DbUnit> unit, bool long_unit, bool refusable) {
    inner.worker->submit(std::move(unit), long_unit, refusable);
}

bool Db::long_may_start() const {
    const detail::LogCopier* log = inner_->checkpointer.get();
    return !log || log->long_may_start();
}

boost::asio::awaitable<void> Db::room_for_long() {
    // Looked at every kRoomPoll: the waits are few (large work) and a second or more long, and a
    // poll holds nothing anyone else waits for.
    constexpr auto kRoomPoll = std::chrono::milliseconds(20);
    std::optional<boost::asio::steady_timer> timer;
    while (!long_may_start()) {
        {
            std::lock_guard lock(inner_->mu);
            if (!inner_->conn) co_return;
        }
        if (!timer) timer.emplace(co_await boost::asio::this_coro::executor);
        timer->expires_after(kRoomPoll);
        co_await timer->async_wait(boost::asio::use_awaitable);
    }
}

std::size_t Db::units_in_flight() const {
    return inner_->worker->in_flight() + (inner_->reader ? inner_->reader->worker->in_flight() : 0) +
           (inner_->long_reader ? inner_->long_reader->worker->in_flight() : 0);
}

const std::shared_ptr<DbInner>& Db::reading(const std::shared_ptr<DbInner>& inner) {
    // An idle writer, or one going through short units, reads at once or soon, with its warm
    // caches and without a hand-over to another thread (a wake-up per request, for every request
    // of many clients pushing small changes); a read that would queue behind long units goes
    // beside them.
    if (!inner->reader || inner->worker->in_flight() == 0 || inner->worker->quick()) return inner;
    return inner->reader;
}

const std::shared_ptr<DbInner>& Db::reading_only(const std::shared_ptr<DbInner>& inner) {
    return inner->reader ? inner->reader : inner;
}

const std::shared_ptr<DbInner>& Db::apart(const std::shared_ptr<DbInner>& inner) {
    return inner->long_reader ? inner->long_reader : reading_only(inner);
}

bool Db::close(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    };
    DbInner* long_reader = inner_->long_reader.get();
    DbInner* reader = inner_->reader.get();
    if (long_reader && !long_reader->worker->hold(left())) return false;
    if (reader && !reader->worker->hold(left())) return false;
    if (!inner_->worker->hold(left())) return false;
    // The reading connections first: the writer's close, the last one, copies the log and removes it.
    for (DbInner* r : {long_reader, reader}) {
        if (!r) continue;
        std::lock_guard<std::mutex> lock(r->mu);
        r->close();
    }
    std::lock_guard<std::mutex> lock(inner_->mu);
    inner_->close();
    return true;
}

namespace {

std::unique_lock<std::mutex> lock_healthy(DbInner& inner) {
    std::unique_lock<std::mutex> lock(inner.mu);
    if (inner.poisoned) throw ApiError::internal("db mutex poisoned");
    if (!inner.conn) throw ApiError::internal("db closed");
    return lock;
}

// Before a write of the running unit: its first one asks for room (DbRoom), and throws the
// disk's 507 when its kind of write must wait. `st`: the statement about to run, when it is one
// (a statement that only reads asks nothing).
void ask_room(DbInner& inner, sqlite3_stmt* st = nullptr) {
    if (inner.room_asked || (st && sqlite3_stmt_readonly(st))) return;
    try {
        inner.room->check(inner.conn, inner.use, inner.checkpointer ? inner.checkpointer->log_state() : std::nullopt);
    } catch (const ApiError&) {
        if (inner.checkpointer && inner.room->copy_would_help()) inner.checkpointer->give_room_back();
        throw;
    }
    inner.room_asked = true;
}

// A cached statement lent to one call; returned reset and unbound however the call ends.
class Lease {
public:
    Lease(DbInner& inner, std::string_view sql) : inner_(inner), sql_(sql), st_(inner.cache->take(inner.conn, sql)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { inner_.cache->give_back(sql_, st_); }
    sqlite3_stmt* get() const { return st_; }

private:
    DbInner& inner_;
    std::string_view sql_;
    sqlite3_stmt* st_;
};

void bind_one(sqlite3* conn, sqlite3_stmt* st, int idx, const SqlValue& v) {
    int rc = std::visit(
        [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(st, idx);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(st, idx, x);
            } else {
                // The values outlive the statement's use: bindings are cleared before returning.
                return sqlite3_bind_text64(st, idx, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
        },
        v.get());
    if (rc != SQLITE_OK) throw ApiError::db(errmsg(conn));
}

void bind(sqlite3* conn, sqlite3_stmt* st, const Params* pos, const NamedParams* named) {
    if (named) {
        for (const auto& [name, v] : *named) {
            int idx = sqlite3_bind_parameter_index(st, name.c_str());
            if (idx == 0) throw ApiError::db("invalid parameter name: " + name);
            bind_one(conn, st, idx, v);
        }
        return;
    }
    std::size_t given = pos ? pos->size() : 0;
    auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(st));
    if (given != wanted)
        throw ApiError::db("wrong number of parameters: statement takes " + std::to_string(wanted) + ", " +
                           std::to_string(given) + " given");
    for (std::size_t i = 0; i < given; ++i) bind_one(conn, st, static_cast<int>(i + 1), (*pos)[i]);
}

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "integer";
        case SQLITE_FLOAT: return "real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "blob";
        default: return "null";
    }
}

}  // namespace

// --- Row -----------------------------------------------------------------------------------

namespace {
int column_type(sqlite3_stmt* st, int col) {
    if (col < 0 || col >= sqlite3_column_count(st))
        throw ApiError::db("column index " + std::to_string(col) + " out of range");
    return sqlite3_column_type(st, col);
}

[[noreturn]] void mismatch(int col, const char* wanted, int found) {
    throw ApiError::db("column " + std::to_string(col) + ": expected " + wanted + ", found " + type_name(found));
}

std::string column_text(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    int n = sqlite3_column_bytes(st, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

std::string Row::text(int col) const {
    int t = column_type(st_, col);
    if (t != SQLITE_TEXT) mismatch(col, "text", t);
    return column_text(st_, col);
}

std::string_view Row::text_view(int col) const {
    int t = column_type(st_, col);
    if (t != SQLITE_TEXT) mismatch(col, "text", t);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::int64_t Row::i64(int col) const {
    int t = column_type(st_, col);
    if (t != SQLITE_INTEGER) mismatch(col, "integer", t);
    return sqlite3_column_int64(st_, col);
}

double Row::real(int col) const {
    int t = column_type(st_, col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) mismatch(col, "real", t);
    return sqlite3_column_double(st_, col);
}

std::optional<std::string> Row::opt_text(int col) const {
    int t = column_type(st_, col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) mismatch(col, "text or null", t);
    return column_text(st_, col);
}

std::optional<std::int64_t> Row::opt_i64(int col) const {
    int t = column_type(st_, col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER) mismatch(col, "integer or null", t);
    return sqlite3_column_int64(st_, col);
}

bool Row::boolean(int col) const { return i64(col) != 0; }

std::string Row::bytes(int col) const {
    int t = column_type(st_, col);
    if (t == SQLITE_TEXT) return column_text(st_, col);
    if (t != SQLITE_BLOB) mismatch(col, "text or blob", t);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool Row::is_null(int col) const { return column_type(st_, col) == SQLITE_NULL; }

// --- Tx ------------------------------------------------------------------------------------

void Tx::query(std::string_view sql, const Params* pos, const NamedParams* named,
               const std::function<bool(const Row&)>& each) {
    Lease lease(inner_, sql);
    sqlite3_stmt* st = lease.get();
    ask_room(inner_, st);
    bind(inner_.conn, st, pos, named);
    for (;;) {
        errno = 0;
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw failure(inner_.conn);
        if (!each(Row(st))) return;
    }
}

namespace {
std::uint64_t exec_in(DbInner& inner, std::string_view sql, const Params* pos, const NamedParams* named) {
    Lease lease(inner, sql);
    sqlite3_stmt* st = lease.get();
    ask_room(inner, st);
    bind(inner.conn, st, pos, named);
    sqlite3_int64 before = sqlite3_total_changes64(inner.conn);
    errno = 0;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) throw ApiError::db("statement returned rows; exec runs only statements without results");
    if (rc != SQLITE_DONE) throw failure(inner.conn);
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, which would be stale
    // after a statement that changed nothing of its own (DDL, pragmas).
    if (sqlite3_total_changes64(inner.conn) == before) return 0;
    return static_cast<std::uint64_t>(sqlite3_changes64(inner.conn));
}
}  // namespace

std::uint64_t Tx::exec(std::string_view sql, const Params& p) { return exec_in(inner_, sql, &p, nullptr); }

std::uint64_t Tx::exec_named(std::string_view sql, const NamedParams& p) { return exec_in(inner_, sql, nullptr, &p); }

std::int64_t Tx::last_insert_rowid() const { return sqlite3_last_insert_rowid(inner_.conn); }

std::optional<std::uint64_t> Tx::value_bytes(const char* table, const char* column, std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(inner_.conn, "main", table, column, rowid, 0, &blob);
    if (rc != SQLITE_OK) {
        if (blob) sqlite3_blob_close(blob);
        // A row that is not there (or holds no text) is simply not counted.
        if (rc == SQLITE_ERROR) return std::nullopt;
        throw ApiError::db(sqlite3_errstr(rc));
    }
    const int n = sqlite3_blob_bytes(blob);
    sqlite3_blob_close(blob);
    return static_cast<std::uint64_t>(n);
}

namespace {
struct CloseBlob {
    void operator()(sqlite3_blob* blob) const noexcept { sqlite3_blob_close(blob); }
};
using Blob = std::unique_ptr<sqlite3_blob, CloseBlob>;

// A handle on the value `column` of row `rowid`, for reading or (`write`) writing in place; null
// when the row is gone or its value is no text or blob.
Blob open_value(sqlite3* conn, const char* table, const char* column, std::int64_t rowid, bool write) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(conn, "main", table, column, rowid, write ? 1 : 0, &blob);
    if (rc == SQLITE_OK) return Blob(blob);
    if (blob) sqlite3_blob_close(blob);
    if (rc == SQLITE_ERROR) return nullptr;
    throw failure(conn);
}
}  // namespace

bool Tx::read_value(const char* table, const char* column, std::int64_t rowid, std::uint64_t offset,
                    std::span<char> into) {
    Blob blob = open_value(inner_.conn, table, column, rowid, false);
    if (!blob) return false;
    const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
    if (offset > size || into.size() > size - offset) return false;
    const int read = into.empty() ? SQLITE_OK
                                  : sqlite3_blob_read(blob.get(), into.data(), static_cast<int>(into.size()),
                                                      static_cast<int>(offset));
    if (read != SQLITE_OK) throw ApiError::db(sqlite3_errstr(read));
    return true;
}

std::optional<std::uint64_t> Tx::copy_value(const char* table, const char* column, std::int64_t rowid,
                                            std::uint64_t offset, std::size_t piece,
                                            const std::function<bool(std::string_view)>& sink) {
    Blob blob = open_value(inner_.conn, table, column, rowid, false);
    if (!blob) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
    if (offset > size) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(piece, 1), size - offset)));
    std::uint64_t at = offset;
    while (at < size) {
        const auto n = static_cast<int>(std::min<std::uint64_t>(buffer.size(), size - at));
        const int read = sqlite3_blob_read(blob.get(), buffer.data(), n, static_cast<int>(at));
        if (read != SQLITE_OK) throw ApiError::db(sqlite3_errstr(read));
        at += static_cast<std::uint64_t>(n);
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    return at - offset;
}

std::optional<std::uint64_t> Tx::zero_value(const char* table, const char* column, std::int64_t rowid,
                                            std::uint64_t offset, std::uint64_t bytes) {
    ask_room(inner_);
    Blob blob = open_value(inner_.conn, table, column, rowid, true);
    if (!blob) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
    static const std::vector<char> zeros(std::size_t{1} << 20, '\0');
    const std::uint64_t end = offset >= size ? size : offset + std::min(bytes, size - offset);
    // One handle for the whole range: it keeps its place in the value's pages between writes.
    for (std::uint64_t at = offset; at < end;) {
        const auto n = static_cast<int>(std::min<std::uint64_t>(zeros.size(), end - at));
        errno = 0;
        // The error is taken before the handle's close can change the connection's.
        if (sqlite3_blob_write(blob.get(), zeros.data(), n, static_cast<int>(at)) != SQLITE_OK) throw failure(inner_.conn);
        at += static_cast<std::uint64_t>(n);
    }
    if (sqlite3_blob_close(blob.release()) != SQLITE_OK) throw failure(inner_.conn);
    return size;
}

std::uint64_t Tx::exec_zeroed(std::string_view sql, const Params& p) {
    const std::int64_t was = read_i64(inner_.conn, "PRAGMA secure_delete");
    exec_batch(inner_.conn, "PRAGMA secure_delete = 0");
    struct Restore {
        sqlite3* conn;
        std::int64_t was;
        ~Restore() {
            const std::string back = "PRAGMA secure_delete = " + std::to_string(was);
            sqlite3_exec(conn, back.c_str(), nullptr, nullptr, nullptr);
        }
    } restore{inner_.conn, was};
    return exec(sql, p);
}

namespace {
void on_row_change(void* arg, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto& inner = *static_cast<DbInner*>(arg);
    for (auto& [type, view] : inner.views) view->row_changed(table, rowid);
}

// Deletes from SQLite's own tables (DROP statements check those) are left alone: ignoring them
// would silently skip the DROP.
int no_truncate(void*, int action, const char* table, const char*, const char*, const char*) {
    if (action != SQLITE_DELETE || !table || std::string_view(table).starts_with("sqlite_")) return SQLITE_OK;
    return SQLITE_IGNORE;
}
void on_rollback(void* arg) {
    auto& inner = *static_cast<DbInner*>(arg);
    for (auto& [type, view] : inner.views) view->rolled_back();
}
}  // namespace

ChangeListener& Tx::view_slot(std::type_index type, std::unique_ptr<ChangeListener> (*make)()) {
    // The reading connection is told of no change the writer makes: a view there would go stale.
    if (inner_.reading) throw ApiError::internal("db: views are kept beside the writing connection only");
    for (auto& [t, view] : inner_.views)
        if (t == type) return *view;
    if (inner_.views.empty()) {
        sqlite3_update_hook(inner_.conn, &on_row_change, &inner_);
        sqlite3_rollback_hook(inner_.conn, &on_rollback, &inner_);
        // A DELETE without WHERE may empty a table without reporting its rows; refusing it the
        // shortcut (the delete itself still happens) keeps every deleted row reported. Setting
        // an authorizer also makes cached statements compile again under it.
        sqlite3_set_authorizer(inner_.conn, &no_truncate, nullptr);
    }
    inner_.views.emplace_back(type, make());
    return *inner_.views.back().second;
}

// --- Db ------------------------------------------------------------------------------------

namespace {
// A new database file is made 0600 before SQLite opens it, and SQLite gives its -wal, -shm and
// journal files the mode of the database file. Names SQLite reads as URIs or as an in-memory
// database are no file paths.
void create_owner_only(const std::string& name) {
    if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
    create_private_file(name);
}
}  // namespace

namespace {
// The reading connection beside `writer`: small reads (the bearer check of every request) then
// never queue behind large writes. None when the database is no file in WAL mode, where a second
// connection would not see the writer's data; reads then run on the writer.
std::shared_ptr<DbInner> open_reader(sqlite3* writer) {
    const char* file = wal_file(writer);
    if (!file) return nullptr;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(file, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return nullptr;
    }
    try {
        // Writes are refused on it, whatever a closure tries.
        exec_batch(conn, "PRAGMA query_only = 1");
        exec_batch(conn, "PRAGMA foreign_keys = ON");
        exec_batch(conn, "PRAGMA cache_size = -8192");
        if (sqlite3_busy_timeout(conn, detail::busy_timeout_ms()) != SQLITE_OK) throw ApiError::db(errmsg(conn));
        if (!fts::register_parts(conn)) throw ApiError::db("the full-text module's functions could not be registered");
        return std::make_shared<DbInner>(conn, true);
    } catch (...) {
        sqlite3_close_v2(conn);
        return nullptr;
    }
}
}  // namespace

Db Db::open(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) throw ApiError::db("path contains a NUL byte");
    create_owner_only(name);
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &conn, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        std::string what = conn ? errmsg(conn) : sqlite3_errstr(rc);
        sqlite3_close_v2(conn);
        throw ApiError::db(what);
    }
    try {
        exec_batch(conn, "PRAGMA journal_mode = WAL");
        exec_batch(conn, "PRAGMA synchronous = NORMAL");
        exec_batch(conn, "PRAGMA foreign_keys = ON");
        // SQLite's default of 2 MB no longer holds the pages every push and listing walk through
        // once the revisions reach the millions: misses then read through the kernel on the
        // connection's thread. Pages are taken only as they are used.
        exec_batch(conn, "PRAGMA cache_size = -32768");
        if (sqlite3_busy_timeout(conn, detail::busy_timeout_ms()) != SQLITE_OK) throw ApiError::db(errmsg(conn));
        init(conn);
        if (!fts::register_parts(conn)) throw ApiError::db("the full-text module's functions could not be registered");
    } catch (...) {
        sqlite3_close_v2(conn);
        throw;
    }
    std::shared_ptr<DbInner> inner;
    try {
        inner = std::make_shared<DbInner>(conn, false);
    } catch (...) {
        sqlite3_close_v2(conn);
        throw;
    }
    inner->reader = open_reader(conn);
    if (inner->reader) inner->long_reader = open_reader(conn);
    return Db(std::move(inner));
}

namespace {
// Runs a cached one-statement bracket ("BEGIN IMMEDIATE", "COMMIT"), compiling it on first use.
// SQLITE_OK, or the step's error code (the statement is reset either way).
int run_bracket(sqlite3* conn, sqlite3_stmt*& st, const char* sql) {
    if (!st && sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errcode(conn);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}
}  // namespace

namespace {
// A unit that held the connection at least this long is logged at debug level: every other
// request waited as long.
constexpr auto kLongUnit = std::chrono::milliseconds(100);

// Logs the unit on destruction when it took long, however it ended.
class UnitClock {
public:
    UnitClock() : start_(std::chrono::steady_clock::now()) {}
    UnitClock(const UnitClock&) = delete;
    UnitClock& operator=(const UnitClock&) = delete;
    ~UnitClock() {
        const auto took = std::chrono::steady_clock::now() - start_;
        if (took < kLongUnit) return;
        try {
            log::get("zd_revev::db")->debug("database unit held the connection {:.1f} ms",
                                            std::chrono::duration<double, std::milli>(took).count());
        } catch (...) {
        }
    }

private:
    std::chrono::steady_clock::time_point start_;
};
}  // namespace

void Db::transact(DbInner& inner, const std::function<void(Tx&)>& body, DiskUse use) {
    auto lock = lock_healthy(inner);
    const UnitClock clock;
    inner.use = use;
    inner.room_asked = use == DiskUse::Unchecked || !inner.room || inner.reading;
    // Immediate: the write lock is taken first, where a busy wait applies. A deferred unit that
    // read before it wrote would be refused at once ("database is locked") in the instant the
    // checkpointing connection holds that lock to read the log's header.
    // The reading connection takes no write lock: its units begin deferred and read one snapshot.
    errno = 0;
    if (run_bracket(inner.conn, inner.begin_stmt, inner.reading ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE") != SQLITE_OK)
        throw failure(inner.conn);
    Tx tx(inner);
    try {
        body(tx);
    } catch (const ApiError&) {
        rollback_if_open(inner.conn);
        throw;
    } catch (const NeedMore&) {
        // The work asked for more memory before building anything: it runs again once its
        // request holds that much.
        rollback_if_open(inner.conn);
        throw;
    } catch (const nlohmann::json::exception& e) {
        rollback_if_open(inner.conn);
        throw ApiError::json(e.what());
    } catch (const std::system_error& e) {
        // File-system failures (std::filesystem::filesystem_error is one) are ordinary I/O errors.
        rollback_if_open(inner.conn);
        if (disk_full(e)) throw ApiError::disk_full();
        throw ApiError::io(e.what());
    } catch (const std::exception& e) {
        rollback_if_open(inner.conn);
        inner.poisoned = true;
        throw ApiError::join(e.what());
    } catch (...) {
        rollback_if_open(inner.conn);
        inner.poisoned = true;
        throw ApiError::join("unit of work ended by an unknown exception");
    }
    errno = 0;
    if (run_bracket(inner.conn, inner.commit_stmt, "COMMIT") != SQLITE_OK) {
        ApiError what = failure(inner.conn);
        rollback_if_open(inner.conn);
        throw what;
    }
    for (auto& [type, view] : inner.views) view->committed();
}

namespace {
std::int64_t size_of(DbInner& inner) {
    auto lock = lock_healthy(inner);
    std::int64_t pages = read_i64(inner.conn, "PRAGMA page_count");
    std::int64_t page_size = read_i64(inner.conn, "PRAGMA page_size");
    return pages * page_size;
}
}  // namespace

boost::asio::awaitable<std::int64_t> Db::size_bytes() {
    // Named first: a closure temporary inside co_await is destroyed twice by GCC 12.
    auto task = [inner = inner_]() { return size_of(*inner); };
    co_return co_await run_blocking(std::move(task));
}

std::int64_t Db::size_bytes_sync() { return size_of(*inner_); }

void Db::backup_to(const std::filesystem::path& dest) {
    auto lock = lock_healthy(*inner_);
    const std::string& name = dest.native();
    if (name.find('\0') != std::string::npos) throw ApiError::db("path contains a NUL byte");
    create_owner_only(name);
    sqlite3* out = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &out, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        std::string what = out ? errmsg(out) : sqlite3_errstr(rc);
        sqlite3_close_v2(out);
        throw ApiError::db(what);
    }
    sqlite3_backup* b = sqlite3_backup_init(out, "main", inner_->conn, "main");
    if (!b) {
        std::string what = errmsg(out);
        sqlite3_close_v2(out);
        throw ApiError::db(what);
    }
    // One read transaction on the source for the whole copy: each step then reads the same
    // snapshot, so writers in other processes can no longer make the copy start over (without
    // it every step opens a fresh read and any commit in between restarts the backup).
    rc = sqlite3_exec(inner_->conn, "BEGIN DEFERRED; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        // Busy or locked ends the copy at once: the caller decides whether to try again.
        do {
            rc = sqlite3_backup_step(b, kBackupPagesPerStep);
        } while (rc == SQLITE_OK);
    }
    int finish = sqlite3_backup_finish(b);
    rollback_if_open(inner_->conn);
    std::string what;
    if (rc != SQLITE_DONE) {
        what = sqlite3_errstr(rc);
    } else if (finish != SQLITE_OK) {
        what = errmsg(out);
    }
    sqlite3_close_v2(out);
    if (!what.empty()) throw ApiError::db(what);
}

std::int64_t Db::user_version() {
    auto lock = lock_healthy(*inner_);
    return read_i64(inner_->conn, "PRAGMA user_version");
}

std::vector<std::string> Db::cached_statements() {
    std::lock_guard<std::mutex> lock(inner_->mu);
    return inner_->cache->texts();
}

// --- clock ---------------------------------------------------------------------------------

namespace db {

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    if (since < decltype(since)::zero()) return 0;
    // Whole milliseconds, truncated; saturate should the clock's range exceed ours.
    using Wide = duration<long double, std::milli>;
    if (duration_cast<Wide>(since).count() >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(duration_cast<milliseconds>(since).count());
}

std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

std::int64_t add_seconds_ms(std::int64_t base_ms, std::int64_t seconds) {
    __int128 sum = static_cast<__int128>(base_ms) + static_cast<__int128>(seconds) * 1000;
    if (sum > INT64_MAX) return INT64_MAX;
    if (sum < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(sum);
}

}  // namespace db

void detail::set_busy_timeout(std::chrono::milliseconds timeout) { busy_timeout.store(static_cast<int>(timeout.count())); }

int detail::busy_timeout_ms() { return busy_timeout.load(); }

void detail::set_after_unit(void (*hook)(std::chrono::nanoseconds)) { after_unit.store(hook, std::memory_order_release); }

std::chrono::nanoseconds detail::thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace zd
