// The database's SQLite connections (the one that writes, and beside it one for reads that must not
// wait behind writes and one for long reads), their transactions and the clock.
//
// All database work is a closure handed to Db::run: it runs on the connection's own thread, inside one
// "BEGIN IMMEDIATE" transaction, with the connection's lock held; it commits when the closure
// returns and rolls back when it throws. Closures report failures by throwing ApiError; the
// Tx operations throw ApiError::db(...) themselves.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zd {

class DiskSpace;

// What a unit of work may take of the disk once it is low (see DiskSpace): Data units (the
// default of Db::run) write nothing below the reserve, Small ones (Db::run_small: a session row,
// a sign-out) go on down to the floor, Unchecked ones (reads, commands) are never held back.
// A unit that only reads is never refused.
enum class DiskUse { Data, Small, Unchecked };

// A bindable value: text, 64-bit integer or null. Booleans bind as 0/1.
class SqlValue {
public:
    SqlValue() : v_(nullptr) {}
    SqlValue(std::nullptr_t) : v_(nullptr) {}
    SqlValue(std::string s) : v_(std::move(s)) {}
    SqlValue(std::string_view s) : v_(std::string(s)) {}
    SqlValue(const char* s) : v_(std::string(s)) {}
    SqlValue(std::int64_t i) : v_(i) {}
    SqlValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    SqlValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    SqlValue(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
    template <class T>
    SqlValue(const std::optional<T>& o) : v_(nullptr) {
        if (o) *this = SqlValue(*o);
    }
    const std::variant<std::nullptr_t, std::int64_t, std::string>& get() const { return v_; }
    // A text value's string handed back once the statement ran: a large text bound this way is
    // never copied (a braced Params{...} list copies every value it holds).
    std::string take_text() && { return std::get<std::string>(std::move(v_)); }

private:
    std::variant<std::nullptr_t, std::int64_t, std::string> v_;
};

// Positional parameters bind to ?1..?n; their count must equal the statement's.
using Params = std::vector<SqlValue>;
// Named parameters bind by name (":mine").
using NamedParams = std::vector<std::pair<std::string, SqlValue>>;

// The current row of a query, read by zero-based column index. A stored value that does not
// convert to the requested type throws ApiError::db.
class Row {
public:
    explicit Row(sqlite3_stmt* st) : st_(st) {}
    std::string text(int col) const;
    // The same without a copy; valid until the statement moves to the next row.
    std::string_view text_view(int col) const;
    std::int64_t i64(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_i64(int col) const;
    // A real number (an integer column reads as its value).
    double real(int col) const;
    bool boolean(int col) const;
    // Raw bytes of a text or blob column.
    std::string bytes(int col) const;
    bool is_null(int col) const;

private:
    sqlite3_stmt* st_;
};

struct DbInner;

// Keeps a view of some tables in memory beside the connection (one per type and connection,
// made on first use through Tx::view). It is told of every row the connection inserts, updates
// or deletes in a rowid table, those of foreign-key actions included (SQLite's update hook), of
// every commit of a unit of work and of every rollback, and so knows which rows to read again.
// row_changed and rolled_back come from inside the statement or rollback at work: they may only
// take notes, never use the connection.
class ChangeListener {
public:
    virtual ~ChangeListener() = default;
    virtual void row_changed(std::string_view table, std::int64_t rowid) = 0;
    virtual void committed() = 0;
    virtual void rolled_back() = 0;
};

// The open transaction lent to a closure. It cannot commit or roll back and does not outlive
// the closure.
class Tx {
public:
    explicit Tx(DbInner& inner) : inner_(inner) {}

    template <class F>
    auto row(std::string_view sql, const Params& p, F&& mapper) -> std::optional<std::invoke_result_t<F&, const Row&>> {
        std::optional<std::invoke_result_t<F&, const Row&>> out;
        query(sql, &p, nullptr, [&](const Row& r) {
            out.emplace(mapper(r));
            return false;
        });
        return out;
    }
    // Named lists must be spelled NamedParams{...}; a bare braced list is always positional, so
    // that {id} or {} never becomes ambiguous.
    template <class N, class F>
        requires std::same_as<N, NamedParams>
    auto row(std::string_view sql, const N& p, F&& mapper) -> std::optional<std::invoke_result_t<F&, const Row&>> {
        std::optional<std::invoke_result_t<F&, const Row&>> out;
        query(sql, nullptr, &p, [&](const Row& r) {
            out.emplace(mapper(r));
            return false;
        });
        return out;
    }
    template <class F>
    auto rows(std::string_view sql, const Params& p, F&& mapper) -> std::vector<std::invoke_result_t<F&, const Row&>> {
        std::vector<std::invoke_result_t<F&, const Row&>> out;
        query(sql, &p, nullptr, [&](const Row& r) {
            out.push_back(mapper(r));
            return true;
        });
        return out;
    }
    template <class N, class F>
        requires std::same_as<N, NamedParams>
    auto rows(std::string_view sql, const N& p, F&& mapper) -> std::vector<std::invoke_result_t<F&, const Row&>> {
        std::vector<std::invoke_result_t<F&, const Row&>> out;
        query(sql, nullptr, &p, [&](const Row& r) {
            out.push_back(mapper(r));
            return true;
        });
        return out;
    }
    // Runs a statement that yields no row; the number of rows it changed.
    std::uint64_t exec(std::string_view sql, const Params& p = {});
    template <class N>
        requires std::same_as<N, NamedParams>
    std::uint64_t exec(std::string_view sql, const N& p) {
        return exec_named(sql, p);
    }
    // Row id of the last insert on this connection.
    std::int64_t last_insert_rowid() const;
    // Bytes of a text or blob value, read from the row's header without loading the value; none
    // when the row is gone. `table` and `column` are names of this schema, never user input.
    std::optional<std::uint64_t> value_bytes(const char* table, const char* column, std::int64_t rowid);
    // Fills `into` with the bytes of a stored text or blob value from `offset`, read without
    // loading the rest of it: a large value is sent a piece at a time. False when the row is gone
    // or its value ends before `into` is full.
    bool read_value(const char* table, const char* column, std::int64_t rowid, std::uint64_t offset,
                    std::span<char> into);
    // Hands the bytes of a stored text or blob value from `offset` on to `sink`, at most `piece` at
    // a time, through one handle that keeps its place in the value's pages: a large value costs one
    // pass, where a handle per piece walks its pages from the start each time. Stops early when
    // `sink` returns false. The bytes handed on; none when the row is gone or `offset` is past the
    // value's end.
    std::optional<std::uint64_t> copy_value(const char* table, const char* column, std::int64_t rowid,
                                            std::uint64_t offset, std::size_t piece,
                                            const std::function<bool(std::string_view)>& sink);
    // Overwrites up to `bytes` bytes of a stored text or blob value with zeros from `offset`, in
    // place (its size and the row's other columns stay): a large value is overwritten a piece a
    // transaction before its row goes. The value's size, or none when the row is gone.
    std::optional<std::uint64_t> zero_value(const char* table, const char* column, std::int64_t rowid,
                                            std::uint64_t offset, std::uint64_t bytes);
    // exec with the database's overwriting of what it deletes off for this statement: for a row
    // whose large value zero_value has overwritten whole already, which need not be written again.
    std::uint64_t exec_zeroed(std::string_view sql, const Params& p);

    // The connection's view of type T (a default-constructible ChangeListener), made and
    // registered on first use. Lives as long as the connection.
    template <class T>
    T& view() {
        return static_cast<T&>(view_slot(typeid(T), [] { return std::unique_ptr<ChangeListener>(new T()); }));
    }

    // Steps the statement, calling `each` per row until it returns false. Used by row/rows.
    void query(std::string_view sql, const Params* pos, const NamedParams* named,
               const std::function<bool(const Row&)>& each);

private:
    std::uint64_t exec_named(std::string_view sql, const NamedParams& p);
    ChangeListener& view_slot(std::type_index type, std::unique_ptr<ChangeListener> (*make)());

    DbInner& inner_;
};

// What Db::run_long throws when the write-ahead log has no room for a long unit as it would start:
// nothing ran. The caller gives back what it holds (its memory charge), waits for room
// (Db::room_for_long) and tries again.
class LogHasNoRoom : public std::exception {
public:
    const char* what() const noexcept override { return "no room in the write-ahead log for a long unit now"; }
};

namespace detail {
// One unit of work queued for the database thread. The only allocation a unit costs beyond
// its own closure.
struct DbUnit {
    virtual ~DbUnit() = default;
    virtual void run() = 0;
    // Hands `error` back to the caller instead of running (a long unit refused while the log has
    // no room for it).
    virtual void refuse(std::exception_ptr error) = 0;
};

// For tests: `hook` runs on the thread that copies the write-ahead log back, before each copy it
// makes (a slow disk); null for none.
void set_before_copy(void (*hook)());
// For tests: `hook` runs on the writing thread before each cut of the log's file that follows a
// start over, outside any transaction; null for none.
void set_before_cut(void (*hook)());
// For tests: `hook` runs on a database thread after each unit it ran, with the processor time the
// unit took on that thread (waits for the disk, a lock or the processor not counted); null for
// none.
void set_after_unit(void (*hook)(std::chrono::nanoseconds cpu));
// For tests: how long the connections opened from now on wait for a lock that another connection
// holds before they report the database busy (5 s unless set).
void set_busy_timeout(std::chrono::milliseconds timeout);
// The processor time the calling thread has used: the clock of set_after_unit's hook.
std::chrono::nanoseconds thread_cpu();

// The first column of the first row of `sql` (a pragma, a count) on `conn` as an integer;
// `otherwise` when the statement fails or yields no row.
std::int64_t first_integer(sqlite3* conn, const char* sql, std::int64_t otherwise = 0);
}  // namespace detail

// Shared handle of the one connection; copies are cheap and refer to the same connection.
class Db {
public:
    // Opens (creating when missing) the file, sets the pragmas and applies pending migrations.
    static Db open(const std::filesystem::path& path);

    // Runs `work(Tx&)` as one transaction on the blocking pool.
    //
    // GCC 12 destroys a closure temporary that appears inside a co_await expression twice, so a
    // lambda whose captures have destructors must be named before the co_await:
    //     auto work = [id](Tx& tx) { ... };
    //     co_await db.run(std::move(work));
    // Lambdas capturing only references or plain values may be written inline.
    //
    // `long_unit`: the unit is known to be long before it starts (a push of a large body, a step of
    // an account's deletion, a write of kLongWrite bytes or more): from the moment it is queued
    // until it ends, read() goes beside it, as it does beside a unit that has already run long; and
    // it waits to start while the log has no room for it, while other units go on.
    static constexpr std::size_t kLongWrite = std::size_t{1} << 20;
    template <class F>
    auto run(F work, bool long_unit = false) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(inner_, std::move(work), long_unit, DiskUse::Data);
    }

    // A unit known to be long that never waits for room in the log while queued: when the log has
    // none as it would start, it throws LogHasNoRoom instead, so that the caller waits for room
    // holding nothing (no memory charge, no place in the queue) and tries again.
    template <class F>
    auto run_long(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(inner_, std::move(work), true, DiskUse::Data, true);
    }
    // run_long when `long_unit`, else run: for a unit whose size is known only once it is built.
    template <class F>
    auto run_long_if(bool long_unit, F work) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(inner_, std::move(work), long_unit, DiskUse::Data, long_unit);
    }

    // Returns once a unit known to be long may start (the log has room for it: it is shorter than
    // its hard bound or copied whole, started over and its file cut); at once when it may now.
    // Holds nothing meanwhile: to be awaited before the work that such a unit writes is charged
    // and built. The room may be gone again by the time the unit starts (run_long).
    boost::asio::awaitable<void> room_for_long();
    // Whether a unit known to be long may start now.
    bool long_may_start() const;

    // The same for a small account write that must go on while the disk is below its reserve,
    // where run()'s writes are refused: a sign-in's session row, a sign-out, a mail's record.
    template <class F>
    auto run_small(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(inner_, std::move(work), false, DiskUse::Small);
    }

    // Runs `work(Tx&)` as one read transaction that never waits behind long units: on the writer
    // when nothing is queued or running there or only short units are, else on the connection
    // beside it that reads only, on a thread of its own (small reads, such as the bearer check of
    // every request, then never wait behind large writes). It sees every transaction committed before it
    // begins. The closure must write nothing (the reading connection refuses writes) and use no
    // view (Tx::view). Where the database has no such connection (no file in WAL mode), the same
    // as run(). `beside`: always on the reading connection where there is one, for a read known
    // to be long (it then never holds the writer up).
    template <class F>
    auto read(F work, bool beside = false) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(beside ? reading_only(inner_) : reading(inner_), std::move(work), false, DiskUse::Unchecked);
    }

    // Runs `work(Tx&)` as one read transaction on a connection kept apart for reads that take long
    // by nature (a large stored value copied out whole): they then hold up neither the writer nor the
    // small reads that go beside it. The same rules as read(); where the database has no such
    // connection, the same as read(work, true).
    template <class F>
    auto read_apart(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        return run_on(apart(inner_), std::move(work), false, DiskUse::Unchecked);
    }

private:
    template <class F>
    static auto run_on(std::shared_ptr<DbInner> target, F work, bool long_unit, DiskUse use, bool refusable = false)
        -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&>> {
        using R = std::invoke_result_t<F&, Tx&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        using Signature = void(std::exception_ptr, std::optional<Value>);
        // The unit runs on the database thread and hands its result back to the awaiting
        // task's own executor. Named first: GCC 12 destroys closure temporaries inside a
        // co_await expression twice.
        auto initiate = [inner = std::move(target), long_unit, use, refusable](auto handler, F work) mutable {
            using H = decltype(handler);
            struct Unit final : detail::DbUnit {
                Unit(std::shared_ptr<DbInner> i, F w, H h, DiskUse u)
                    : inner(std::move(i)), work(std::move(w)), handler(std::move(h)), use(u) {}
                void run() override {
                    std::exception_ptr error;
                    std::optional<Value> out;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            run_in(*inner, work, use);
                            out.emplace();
                        } else {
                            out.emplace(run_in(*inner, work, use));
                        }
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, [h = std::move(handler), error, out = std::move(out)]() mutable {
                        std::move(h)(error, std::move(out));
                    });
                }
                void refuse(std::exception_ptr error) override {
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, [h = std::move(handler), error]() mutable {
                        std::move(h)(error, std::optional<Value>());
                    });
                }
                std::shared_ptr<DbInner> inner;
                F work;
                H handler;
                DiskUse use;
            };
            auto unit = std::make_unique<Unit>(inner, std::move(work), std::move(handler), use);
            submit(*inner, std::move(unit), long_unit, refusable);
        };
        std::optional<Value> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(initiate), boost::asio::use_awaitable, std::move(work));
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }
    // The connection a read goes to now: `inner`, or its reading connection (see read()).
    static const std::shared_ptr<DbInner>& reading(const std::shared_ptr<DbInner>& inner);
    // The reading connection of `inner`, else `inner` itself.
    static const std::shared_ptr<DbInner>& reading_only(const std::shared_ptr<DbInner>& inner);
    // The connection for long reads of `inner`, else reading_only(inner).
    static const std::shared_ptr<DbInner>& apart(const std::shared_ptr<DbInner>& inner);

public:
    // The same transaction on the calling thread; for commands and tests outside the runtime. An
    // operator's command is never held back for want of disk.
    template <class F>
    auto run_sync(F work) -> std::invoke_result_t<F&, Tx&> {
        return run_in(*inner_, work, DiskUse::Unchecked);
    }

    // From now on, units ask `space` for room before their first write (see DiskUse), counting
    // what the database itself needs: the growth of its file when the log is copied back, and
    // the log's own growth.
    void keep_room(std::shared_ptr<DiskSpace> space);

    // page_count * page_size, outside any transaction.
    boost::asio::awaitable<std::int64_t> size_bytes();
    std::int64_t size_bytes_sync();
    // Online backup of "main" into `dest`, holding the lock for the whole copy. Blocks.
    void backup_to(const std::filesystem::path& dest);

    // Units handed to Db::run whose result has not yet been handed back (queued or running).
    std::size_t units_in_flight() const;
    // For the end of the process: starts no further unit, waits at most `within` for the one
    // running to commit or roll back, then closes the connection of every copy of this handle, so
    // that the write-ahead log is copied into the database file and removed even while some
    // copy is still held. False, with the connection left open, when a unit still runs. Db::run
    // never completes after; other calls fail.
    bool close(std::chrono::milliseconds within);

    // The SQLite user_version of the open database.
    std::int64_t user_version();

    // SQL texts of the idle cached statements, most recently used first; for diagnostics.
    std::vector<std::string> cached_statements();
    // Most prepared statements the cache keeps.
    static constexpr std::size_t kStatementCacheSize = 16;

    // Used by the queued units (local classes cannot reach private members here).
    // Queues a unit for the database thread, which runs units one by one; `long_unit`: see run();
    // `refusable`: see run_long().
    static void submit(DbInner& inner, std::unique_ptr<detail::DbUnit> unit, bool long_unit, bool refusable = false);
    template <class F>
    static auto run_in(DbInner& inner, F& work, DiskUse use) -> std::invoke_result_t<F&, Tx&> {
        using R = std::invoke_result_t<F&, Tx&>;
        if constexpr (std::is_void_v<R>) {
            transact(inner, [&](Tx& tx) { work(tx); }, use);
        } else {
            std::optional<R> out;
            transact(inner, [&](Tx& tx) { out.emplace(work(tx)); }, use);
            return std::move(*out);
        }
    }

private:
    explicit Db(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}

    // Lock, BEGIN IMMEDIATE, body, COMMIT; ROLLBACK and rethrow on ApiError; a fault of any other
    // kind rolls back, poisons the lock and throws ApiError::join. The body's first write asks
    // for room as `use` allows.
    static void transact(DbInner& inner, const std::function<void(Tx&)>& body, DiskUse use);

    std::shared_ptr<DbInner> inner_;
};

namespace db {
// Wall-clock milliseconds since the Unix epoch; 0 before it, saturating at INT64_MAX.
std::int64_t now_ms();
// The same conversion for a given instant.
std::int64_t epoch_ms(std::chrono::system_clock::time_point t);
// Saturating "base + seconds * 1000" for expiries computed from configured lifetimes.
std::int64_t add_seconds_ms(std::int64_t base_ms, std::int64_t seconds);
}  // namespace db

}  // namespace zd
