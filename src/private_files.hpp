// Files and directories readable by their owner only. Everything the server and its commands
// create at rest (the data directory and the blob tree, the database and its side files, blobs
// and temporary uploads, backups and restored files) holds password hashes, tokens, addresses
// and messages, so directories are made 0700 and files 0600 whatever the process umask. The
// umask itself is never changed: every thread shares it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace zd {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` with its missing parents, each made 0700; directories that already exist keep
// their mode. A path that exists but is no directory is ENOTDIR.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// open(2) of `path` with O_CREAT and O_CLOEXEC added to `flags`; the file is then set to 0600,
// also when it existed. The descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

// open(2) of a file without a name in the directory `dir` (O_TMPFILE and O_CLOEXEC added to
// `flags`), set to 0600 so that it stays private once linked into place. The descriptor, or -1
// with errno set (EOPNOTSUPP, EISDIR or EINVAL where the file system has no such files).
int open_private_unnamed(const std::filesystem::path& dir, int flags);

// Creates `path` as an empty 0600 file unless something is there already, which stays as it is
// (SQLite then gives its side files the same mode). Best effort: a failure is left to whoever
// opens the file next to report.
void create_private_file(const std::filesystem::path& path);

// Copies the bytes of `from` into a 0600 file `to`, replacing what was there.
std::error_code copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The permission bits of `path` (following links) when its group or others have any access to
// it; none when they have none or the path cannot be read.
std::optional<mode_t> open_to_others(const std::filesystem::path& path);

}  // namespace zd
