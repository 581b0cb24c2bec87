// The database's write-ahead log as tests see it from outside: its bounds in bytes, its length
// from the shared index beside it, and its copies held up as on a disk too busy to keep up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace zd::test {

// The log's usual bound in bytes: 4 000 frames of a 4 KiB page and its 24-byte header, and a few
// frames of the commit that reached it.
inline constexpr std::uintmax_t kLogBound = (4000 + 16) * (4096 + 24) + 32;
// The hard bound (65 536 frames, 256 MiB) and the most a commit adds to it.
inline constexpr std::uintmax_t kHardLogBound = (65536 + 16) * (4096 + 24) + 32;
// Where a commit waits for the copy under way however long it takes (97 728 frames, a file of
// 384 MiB).
inline constexpr std::uintmax_t kLastLogBound = (97728 + 16) * (4096 + 24) + 32;
// The longest file a log may start over in without having it cut: the usual bound and a copy's
// worth past it.
inline constexpr std::uintmax_t kUsualLogFile = (4000 + 1000) * (4096 + 24) + 32;

// A directory in memory where the machine has a memory file system: copies there are as quick as
// a quiet disk makes them, whatever other programs do to the test's disk.
std::filesystem::path memory_or_temp();

// For detail::set_before_copy: copies on the other thread held up until `copies_held` is cleared,
// as on a disk so busy that they cannot keep up with the commits.
extern std::atomic<bool> copies_held;
void hold_copy();

// The log's length in frames, as the shared index beside it has it (its header's mxFrame).
std::uint32_t log_frames(const std::filesystem::path& shm);
// The bytes of the log's file that the log holds, as the shared index has its length.
std::uintmax_t log_used(const std::filesystem::path& shm);
// The frames of the log copied back into the database (the index's nBackfill): all of them once
// a copy covered the log whole, when the next commit starts it over at the file's start.
std::uint32_t log_copied(const std::filesystem::path& shm);
// How much of the old log's file the next commit writes over, from where it writes its first
// frame (the file's start when the log is copied whole, else the log's end) to the file's end.
std::uintmax_t old_file_ahead(const std::filesystem::path& shm, const std::filesystem::path& wal);

// The log's largest length, in bytes of its file, sampled every millisecond from the shared index
// on a thread of its own from construction until destruction.
class LogPeak {
public:
    explicit LogPeak(std::filesystem::path shm);
    ~LogPeak();
    LogPeak(const LogPeak&) = delete;
    LogPeak& operator=(const LogPeak&) = delete;
    std::uintmax_t bytes() const;

private:
    std::filesystem::path shm_;
    std::atomic<bool> sampling_{true};
    std::atomic<std::uint32_t> most_{0};
    std::thread thread_;
};

}  // namespace zd::test
