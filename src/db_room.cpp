#include "db_room.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "error.hpp"

namespace zd::detail {

namespace {
// The size of the file behind `op` (SQLITE_FCNTL_FILE_POINTER: the database,
// SQLITE_FCNTL_JOURNAL_POINTER: its log); 0 when it is not open.
std::int64_t file_size(sqlite3* conn, int op) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn, "main", op, &file) != SQLITE_OK || !file || !file->pMethods) return 0;
    sqlite3_int64 size = 0;
    return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? size : 0;
}
}  // namespace

DatabaseNeed DbRoom::measure(sqlite3* conn, const std::optional<LogState>& log) {
    const std::int64_t page = first_integer(conn, "PRAGMA page_size");
    // The database's size counts the pages only the log holds yet; its file gets them at the copy.
    const std::int64_t pages = first_integer(conn, "PRAGMA page_count");
    const std::int64_t file = file_size(conn, SQLITE_FCNTL_FILE_POINTER);
    const std::int64_t log_bytes = file_size(conn, SQLITE_FCNTL_JOURNAL_POINTER);
    // A log copied back whole is written again from its start; else commits write after its last
    // frame (a frame is a page and its 24-byte header, after the log's 32-byte header). Unknown:
    // none of it is room.
    std::int64_t used = log_bytes;
    if (log) used = log->copied ? 0 : 32 + log->frames * (page + 24);
    DatabaseNeed need;
    need.copy_back = static_cast<std::uint64_t>(std::max<std::int64_t>(0, pages * page - file));
    need.log_room = static_cast<std::uint64_t>(std::max<std::int64_t>(0, log_bytes - used));
    return need;
}

std::int64_t DbRoom::page_bound(sqlite3* conn, const std::optional<std::uint64_t>& growth) {
    // SQLite's own most (its default for max_page_count).
    constexpr std::int64_t kMost = 4294967294;
    if (!growth) return kMost;
    const std::int64_t page = first_integer(conn, "PRAGMA page_size");
    const std::int64_t pages = first_integer(conn, "PRAGMA page_count");
    const auto more = static_cast<std::int64_t>(std::min<std::uint64_t>(*growth / static_cast<std::uint64_t>(page + 24), kMost));
    return std::min(kMost, pages + more);
}

void DbRoom::check(sqlite3* conn, DiskUse use, const std::optional<LogState>& log) {
    if (use == DiskUse::Unchecked) return;
    const auto now = std::chrono::steady_clock::now();
    if (!measured_ || now - at_ >= space_->database_age()) {
        const DatabaseNeed need = measure(conn, log);
        const DbAllowance allowed = space_->database(need);
        writes_ = allowed.writes;
        copy_helps_ = writes_ != DbWrites::All && (need.copy_back > 0 || need.log_room > 0);
        at_ = now;
        measured_ = true;
        const std::int64_t bound = page_bound(conn, allowed.growth);
        if (bound != bound_) {
            const std::string set = "PRAGMA max_page_count = " + std::to_string(bound);
            if (sqlite3_exec(conn, set.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) bound_ = bound;
        }
    }
    if (writes_ == DbWrites::All || (writes_ == DbWrites::Small && use == DiskUse::Small)) return;
    throw ApiError::disk_full();
}

}  // namespace zd::detail
