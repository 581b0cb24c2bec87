// Room on the data directory's file system. The database must always find some: whatever it
// writes into its write-ahead log must later be copied back into its file, which then grows by
// the pages the log added, and the log itself grows by what a commit writes. So below a reserve
// of free space, counted beyond the room that copy back needs, files of transfers (request bodies,
// uploads, answers waiting for their client) may no longer grow and the database takes no data
// writes (pushes and the like), only small account writes (sign-ins, sign-outs) down to a floor;
// it goes on by itself once there is room again. Above the reserve, each client's transfers in
// progress together hold at most a share of the room, so that one client cannot fill the disk
// for everybody.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace zd {

// The texts of the refusals, for the clients.
inline constexpr std::string_view kNoSpace = "no space left on the server's disk";
inline constexpr std::string_view kShareSpent = "your transfers in progress hold all the server's disk allowed to one client";

// True for an errno that means the disk (or the user's quota on it) is full, or the file too
// large for where it is written.
bool no_space_errno(int err) noexcept;

// A transfer's file may not grow: below the reserve, or past its client's share. A system error
// of ENOSPC, so that whoever knows only those still answers "no space"; `text()` tells which.
class DiskRefused : public std::system_error {
public:
    enum class Why { Reserve, Share };
    explicit DiskRefused(Why why);
    Why why() const noexcept { return why_; }
    // kNoSpace or kShareSpent.
    std::string_view text() const noexcept;

private:
    Why why_;
};

// What a file system has: its size and what an unprivileged writer may still take of it.
struct DiskFigures {
    std::uint64_t size = 0;
    std::uint64_t free = 0;
};

class DiskSpace;

// What the database needs of the disk, as its writing connection last measured it: the bytes its
// file grows by when the write-ahead log is copied back into it, and the bytes of the log's file
// that commits can write again without the file growing.
struct DatabaseNeed {
    std::uint64_t copy_back = 0;
    std::uint64_t log_room = 0;
};

// Which writes the database may take now.
enum class DbWrites {
    // Every write.
    All,
    // Below the reserve: small account writes only (a session row, a sign-out), which the floor
    // leaves room for.
    Small,
    // Below the floor: none, so that the log can still be copied back.
    None,
};

// What the database may do now (DiskSpace::database): which writes it takes, and by how many
// bytes its file may grow at most beyond what the copy back adds (none: no bound known).
struct DbAllowance {
    DbWrites writes = DbWrites::All;
    std::optional<std::uint64_t> growth;
};

// Bytes a transfer's file holds of the disk, given back when it is destroyed (its file closed).
class DiskHold {
public:
    // Holds nothing and never refuses (files outside the accounting).
    DiskHold() = default;
    DiskHold(DiskHold&& o) noexcept;
    DiskHold& operator=(DiskHold&& o) noexcept;
    DiskHold(const DiskHold&) = delete;
    DiskHold& operator=(const DiskHold&) = delete;
    ~DiskHold();

    // Takes `bytes` more before they are written; throws DiskRefused (nothing taken).
    void grow(std::uint64_t bytes);
    // Takes `bytes` for writes still to come, such as a body's declared length before a byte of it
    // is read, so that of two transfers that do not both fit, the later one is refused at once
    // instead of both failing half way. Later grow() calls use it up before taking more. Throws
    // DiskRefused (nothing taken).
    void take_ahead(std::uint64_t bytes);
    // Everything held: written and taken ahead.
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    friend class DiskSpace;
    std::shared_ptr<DiskSpace> space_;
    std::string client_;
    std::uint64_t most_ = 0;
    std::uint64_t bytes_ = 0;
    // Of bytes_, taken ahead and not written yet.
    std::uint64_t ahead_ = 0;
};

class DiskSpace : public std::enable_shared_from_this<DiskSpace> {
public:
    using Probe = std::function<std::optional<DiskFigures>()>;

    // The reserve of a file system of `size` bytes: 256 MiB, or a quarter of a smaller one.
    static std::uint64_t reserve_for(std::uint64_t size) noexcept;
    // The floor below which the database takes no write at all: an eighth of the reserve.
    static std::uint64_t floor_for(std::uint64_t size) noexcept { return reserve_for(size) / 8; }
    static constexpr std::uint64_t kReserve = std::uint64_t{256} << 20;
    // The figures are read again when older than this; for the database's writes, which may grow
    // its log by megabytes a second, when older than kDatabaseAge.
    static constexpr std::chrono::milliseconds kMaxAge{1000};
    static constexpr std::chrono::milliseconds kDatabaseAge{100};
    // Which of `free` bytes of a file system of `size` the database may write, given its `need`:
    // every write while the free space beyond the copy back, with the log's own room, holds the
    // reserve and the copy back leaves the floor; small writes while the copy back leaves half
    // the floor; else none.
    static DbWrites writes_for(std::uint64_t size, std::uint64_t free, const DatabaseNeed& need) noexcept;

    // Free space of the file system that holds `dir` (statvfs).
    static std::shared_ptr<DiskSpace> of(const std::filesystem::path& dir);
    // Figures from `probe`, read again when older than `max_age`.
    DiskSpace(Probe probe, std::chrono::steady_clock::duration max_age) : probe_(std::move(probe)), max_age_(max_age) {}
    // Reads the figures from `probe` from now on; for tests.
    void probe_with(Probe probe, std::chrono::steady_clock::duration max_age);

    // True while the free space, less what the database's copy back needs, is below the reserve.
    // A change of this state is logged once.
    bool full();
    // The database's need, measured now (the copy back then counts for transfers too), and what it
    // may do (writes_for, growth_for), on figures read again when older than kDatabaseAge (or the
    // probe's age when shorter). A change of the writes it takes is logged once.
    DbAllowance database(const DatabaseNeed& need);
    // How far the database's file may grow, for `free` bytes of a file system of `size`, beyond
    // what the copy back adds: every new page is written to the log first, so half of what the
    // copy back leaves above half the floor. A single large commit then fails (507) before it
    // takes the room the copy back needs.
    static std::uint64_t growth_for(std::uint64_t size, std::uint64_t free, const DatabaseNeed& need) noexcept;
    // The figures' age the database's measures go by.
    std::chrono::steady_clock::duration database_age();
    // For `client` ("u:<user id>" or "a:<address>"; empty: no share, only the reserve) a transfer
    // that may need up to `most` bytes. Its share of the room (the free space above the reserve
    // and what transfers in progress hold): an eighth, and at least `most` while the room has that
    // much.
    DiskHold hold(std::string client, std::uint64_t most);
    // Bytes held by the transfers of `client` (all clients when empty); for tests.
    std::uint64_t held(const std::string& client = {});

private:
    friend class DiskHold;
    // `ahead`: for writes still to come (DiskHold::take_ahead).
    void take(const std::string& client, std::uint64_t most, std::uint64_t bytes, bool ahead);
    // Bytes taken ahead that are now written.
    void wrote_ahead(std::uint64_t bytes) noexcept;
    // `unwritten` of `bytes` were taken ahead and never written.
    void give_back(const std::string& client, std::uint64_t bytes, std::uint64_t unwritten) noexcept;
    // Reads the figures again when older than `max_age`; call with the lock held.
    void refresh(std::chrono::steady_clock::duration max_age);
    // Sets full_ from the figures, logging a change; call with the lock held.
    void judge_locked();
    // Free space now: the figures read, less what transfers wrote since and have taken ahead.
    std::uint64_t free_now() const;

    Probe probe_;
    std::chrono::steady_clock::duration max_age_;
    std::mutex mu_;
    std::optional<DiskFigures> figures_;
    std::chrono::steady_clock::time_point read_at_{};
    bool read_once_ = false;
    std::uint64_t written_since_ = 0;
    // Taken ahead by transfers and not written yet: not in the figures however fresh.
    std::uint64_t ahead_ = 0;
    bool full_ = false;
    // What the database needs (database()), and what it was last told.
    DatabaseNeed need_;
    DbWrites writes_ = DbWrites::All;
    std::uint64_t total_held_ = 0;
    std::unordered_map<std::string, std::uint64_t> held_;
};

}  // namespace zd
