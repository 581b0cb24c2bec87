// The write-ahead log's copies for the database's writing connection, as the database sees them
// (db_log.cpp): whether a unit known to be long may start, the cut of the log's file between units,
// the log's state for the room the database needs, and a copy that gives room back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "db_room.hpp"

struct sqlite3;

namespace zd::detail {

class LogCopier {
public:
    using Clock = std::chrono::steady_clock;

    // Null when the database is no file in WAL mode, or a second connection cannot be opened:
    // the writing connection then keeps its automatic checkpoints.
    static std::unique_ptr<LogCopier> attach(sqlite3* writer);
    virtual ~LogCopier() = default;

    // Whether a unit known to be long may start now, and what to call when that may have changed;
    // set before the writer's first unit.
    virtual bool long_may_start() const = 0;
    virtual void on_room(std::function<void()> f) = 0;
    // What to call when work between units is due at a time (a cut of the log's file), for the
    // writing thread; and that work, on the writing thread between two units with no transaction
    // open: returns when it wants to be called again should no unit come first.
    // `idle`: no unit waits for the writing thread, whose next step of the cut may then come at once.
    virtual void on_cut(std::function<void(Clock::time_point)> f) = 0;
    virtual std::optional<Clock::time_point> cut_file(sqlite3* writer, bool idle) = 0;
    // The log as the copies last saw it; none before the first commit.
    virtual std::optional<LogState> log_state() = 0;
    // A copy now, and once the log is copied whole, its start over and its file cut to nothing
    // (writes are refused for want of room); none of it holds the writers' lock but the writing
    // thread itself.
    virtual void give_room_back() = 0;
};

// How long a connection of the database waits for another's lock before it gives up ("database is
// locked"), in milliseconds: 5 s unless a test set it otherwise (set_busy_timeout).
int busy_timeout_ms();

// The file of the connection's main database when it is a file in WAL mode, else null.
const char* wal_file(sqlite3* conn);
// Rolls back the connection's transaction, if one is open.
void rollback_if_open(sqlite3* conn) noexcept;

}  // namespace zd::detail
