// Room on the disk for the database's writes. What the database needs of its file system beyond
// what its writes take at once: its file grows by the pages its write-ahead log added when the log
// is copied back (a copy without that room fails, and the log can then never start over), and
// the log's file grows by what a commit writes unless it has room left from before. The writing
// connection measures both and DiskSpace tells which writes may go on (DiskUse, DbWrites).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "db.hpp"
#include "disk_space.hpp"

struct sqlite3;

namespace zd::detail {

// The log as its copier last saw it: its length in frames at the last commit, and whether a copy
// has taken all of that back (the next commit then writes it again from its start).
struct LogState {
    std::int64_t frames = 0;
    bool copied = false;
};

class DbRoom {
public:
    explicit DbRoom(std::shared_ptr<DiskSpace> space) : space_(std::move(space)) {}

    // Before the first write of a unit that may take `use` of the disk, inside its transaction
    // on the writing connection `conn`; `log` when the copier knows it. Throws
    // ApiError::disk_full() (507) when that kind of write must wait for room. The need is
    // measured again when older than the space's age for the database, and the database's most
    // pages set for the growth it may still have: a commit that would grow it further fails
    // with SQLITE_FULL, the same 507, before it takes the room the copy back needs.
    void check(sqlite3* conn, DiskUse use, const std::optional<LogState>& log);

    // After a refusal: true, once per measure, when copying the log back would give room (it
    // holds pages the database file has not got yet, or its file has room that cutting it gives
    // back), so that the caller asks for a copy.
    bool copy_would_help() { return std::exchange(copy_helps_, false); }

    // The need on `conn` now: what copying the log back adds to the database file, and the room
    // the log's file has for commits.
    static DatabaseNeed measure(sqlite3* conn, const std::optional<LogState>& log);

    // The most pages the database on `conn` may have once it has grown by at most `growth` bytes
    // (every new page is a frame of the log first); SQLite's own most without a bound.
    static std::int64_t page_bound(sqlite3* conn, const std::optional<std::uint64_t>& growth);

private:
    std::shared_ptr<DiskSpace> space_;
    std::chrono::steady_clock::time_point at_{};
    bool measured_ = false;
    DbWrites writes_ = DbWrites::All;
    bool copy_helps_ = false;
    // The database's most pages as last set on the connection (PRAGMA max_page_count); 0: never set.
    std::int64_t bound_ = 0;
};

}  // namespace zd::detail
