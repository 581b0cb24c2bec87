// A file without a name in a directory (the data directory's tmp/): it holds a request body as it
// arrives, or an answer waiting for a slow client, instead of memory. It has no name from the
// start, so it is gone once closed, whatever happens to the request or the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "disk_space.hpp"

namespace zd {

class TempFile {
public:
    // No file yet.
    TempFile() = default;
    // Throws std::system_error when the file cannot be made. With a hold, the file grows only as
    // far as the hold takes the bytes (DiskRefused, a system error of ENOSPC, when it does not).
    explicit TempFile(const std::filesystem::path& dir, DiskHold hold = {});
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Appends every byte; throws std::system_error (a full disk: std::errc::no_space_on_device).
    void append(std::string_view bytes);
    // `n` bytes from `offset` (fewer only at the end); throws std::system_error.
    std::string read(std::uint64_t offset, std::uint64_t n) const;
    std::uint64_t size() const noexcept { return size_; }
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    DiskHold hold_;
};

// True for a failure that means the disk (or the user's quota on it) is full, or the file too
// large for where it is written.
bool disk_full(const std::system_error& e) noexcept;

}  // namespace zd
