/*
 * Holds bytes on disk behind a bare descriptor: the constructor makes a file with no name, append
 * adds at the end that size_ records, and read fetches ranges bounded by the same count. Both use
 * positioned calls, so neither depends on the descriptor's own offset. Moving hands over
 * descriptor, count and hold together, and the last owner closes the file.
 */
#include "temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "private_files.hpp"

namespace zd {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

TempFile::TempFile(const std::filesystem::path& dir, DiskHold hold) : hold_(std::move(hold)) {
    fd_ = open_private_unnamed(dir, O_RDWR);
    if (fd_ >= 0) return;
    // Only these three errors lead to the named file; any other is thrown.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("temporary file");
    // A file system without unnamed files: a named one, removed at once.
    std::string name = (dir / "spool-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) fail("temporary file");
    ::unlink(name.c_str());
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), size_(o.size_), hold_(std::move(o.hold_)) {
    o.fd_ = -1;
    o.size_ = 0;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        size_ = o.size_;
        hold_ = std::move(o.hold_);
        o.fd_ = -1;
        o.size_ = 0;
    }
    return *this;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
}

void TempFile::append(std::string_view bytes) {
    // Taken before the write, so a refusal throws with the file and size_ unchanged.
    hold_.grow(bytes.size());
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("temporary file");
        }
        // Counted per write: if 4 of 10 bytes go out, the next pwrite puts the other 6 right after
        // them.
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string TempFile::read(std::uint64_t offset, std::uint64_t n) const {
    if (offset >= size_) return {};
    // Clamped by subtraction, since offset + n could overflow: size_ 100, offset 90, n 50 gives
    // 10.
    n = std::min(n, size_ - offset);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("temporary file");
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

bool disk_full(const std::system_error& e) noexcept {
    // A file larger than the file system, or the process, allows is refused the same way.
    const std::error_condition cond = e.code().default_error_condition();
    return cond.category() == std::generic_category() && no_space_errno(cond.value());
}

}  // namespace zd
