// Backup snapshots of the data directory: creation, verification, retention and restore.
//
// A snapshot is a directory "zdc-YYYYMMDDTHHMMSSZ" inside an output directory holding the
// database copy "zd-revev.sqlite3", the blob tree as "blobs.tar.gz", the server key
// "secret.key" (when the data directory has one) and "MANIFEST.json" listing the other files
// with their SHA-256 and size. Everything here is blocking; nothing throws or logs. Each
// operation returns its result or one error text, which the command line prints after
// "zd-cloud: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db.hpp"

namespace zd::backup {

inline constexpr std::string_view kFormat = "zd-cloud-backup";
inline constexpr std::string_view kDbFile = "zd-revev.sqlite3";
inline constexpr std::string_view kArchiveFile = "blobs.tar.gz";
inline constexpr std::string_view kKeyFile = "secret.key";
inline constexpr std::string_view kManifestFile = "MANIFEST.json";

// A value or the error text that explains why there is none.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    static Result fail(std::string text) { return Result(Err{std::move(text)}); }
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    struct Err {
        std::string text;
    };
    explicit Result(Err e) : v_(std::move(e)) {}
    std::variant<T, Err> v_;
};

struct FileEntry {
    std::string sha256;  // 64 lowercase hexadecimal characters
    std::uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::string format;
    std::uint32_t format_version = 0;
    std::string server_version;
    std::int64_t created_at = 0;
    std::map<std::string, FileEntry> files;  // ascending byte order of the names
    std::uint64_t blob_count = 0;
    std::uint64_t blob_bytes = 0;
    std::int64_t users = 0;
    std::int64_t projects = 0;
    bool operator==(const Manifest&) const = default;
};

struct BackupReport {
    std::filesystem::path path;  // the final snapshot directory
    Manifest manifest;
    std::vector<std::string> removed;  // snapshot names removed by retention, newest first
};

struct VerifyReport {
    Manifest manifest;
    std::uint64_t blobs = 0;  // regular files counted in blobs.tar.gz
};

struct RestorePlan {
    VerifyReport report;
    std::optional<std::filesystem::path> moved_aside;
    std::uint64_t blobs = 0;  // blobs extracted and re-hashed; 0 in a dry run
};

// context + ": " + cause.
std::string io(std::string_view context, std::string_view cause);
// An operating-system error as displayed: the system's message, " (os error N)".
std::string os_error(int errnum);

// Hash and size of a file, read in 64 KiB pieces.
Result<FileEntry> sha256_file(const std::filesystem::path& path);

// "MANIFEST.json" bytes: two-space pretty JSON, fields in declaration order, no final newline.
std::string manifest_json(const Manifest& m);
// Reads "MANIFEST.json" bytes; the message carries " at line L column C".
Result<Manifest> read_manifest(std::string_view bytes);

// "zdc-" + the UTC stamp of `ms` (milliseconds since the epoch, seconds kept).
std::string snapshot_name(std::int64_t ms);
// The 16-character UTC stamp "YYYYMMDDTHHMMSSZ" of `ms`.
std::string utc_stamp(std::int64_t ms);

// Day number and Unix second of a snapshot name; none for any other name.
struct Stamp {
    std::int64_t day = 0;
    std::int64_t second = 0;
};
std::optional<Stamp> parse_stamp(std::string_view name);

// Removes snapshots of `out_dir` that neither the newest-per-day rule (keep_daily days) nor the
// newest-per-week rule (keep_weekly Monday-based weeks) keeps, and ".partial" directories
// untouched for more than a day. The newest snapshot and `keep` (the one just written) always
// stay. Returns the removed names, newest first.
Result<std::vector<std::string>> retention(const std::filesystem::path& out_dir, std::uint64_t keep_daily,
                                           std::uint64_t keep_weekly, std::string_view keep = {});

// (users, projects) counted in a database copy.
Result<std::pair<std::int64_t, std::int64_t>> counts(const std::filesystem::path& db_copy);

// Writes the snapshot files into `work_dir` (which exists) and returns the manifest written.
Result<Manifest> fill(Db& db, const std::filesystem::path& work_dir, const std::filesystem::path& data_dir,
                      std::int64_t started_ms);

// One snapshot of `data_dir` into `out_dir`, appearing under its final name only once complete
// and durable, then retention.
Result<BackupReport> backup(Db& db, const std::filesystem::path& data_dir, const std::filesystem::path& out_dir,
                            std::uint64_t keep_daily, std::uint64_t keep_weekly);
// The same with a given start instant (tests pin the clock with it).
Result<BackupReport> backup_at(Db& db, const std::filesystem::path& data_dir, const std::filesystem::path& out_dir,
                               std::uint64_t keep_daily, std::uint64_t keep_weekly, std::int64_t started_ms);

// Checks a snapshot: manifest, every listed file's size and hash, the database's integrity and
// the number of regular files in the archive.
Result<VerifyReport> verify(const std::filesystem::path& snapshot_dir);

// Whether a data directory holds anything. A missing directory is empty; a directory that
// cannot be listed for any other reason is an error ("list data dir: ...").
Result<bool> data_dir_nonempty(const std::filesystem::path& data_dir);

// Puts a verified snapshot back into `data_dir`. A non-empty data directory needs `force` and
// is moved aside first; `dry_run` only verifies.
Result<RestorePlan> restore(const std::filesystem::path& snapshot_dir, const std::filesystem::path& data_dir,
                            bool force, bool dry_run);

}  // namespace zd::backup
