#include "private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zd {

namespace fs = std::filesystem;

namespace {

std::error_code os_code(int err) { return {err, std::generic_category()}; }

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close(2) reports delayed write errors: 0 or the errno.
    int close() {
        const int r = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

}  // namespace

std::error_code create_private_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : os_code(ENOTDIR);
    if (errno != ENOENT) return os_code(errno);
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto ec = create_private_dirs(parent)) return ec;
    }
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
        const int err = errno;
        // Another thread or process made it in the meantime: just as good.
        if (err == EEXIST && is_dir(dir)) return {};
        return os_code(err);
    }
    // mkdir's mode passed through the umask; one that takes owner bits away must not win either.
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return os_code(errno);
    return {};
}

namespace {
// The umask may have taken bits away from a new file, and a file that was already there keeps its
// own: `fd` set to 0600, or closed and -1 with errno set.
int made_private(int fd) {
    if (fd < 0) return -1;
    if (::fchmod(fd, kPrivateFileMode) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
}  // namespace

int open_private_file(const fs::path& path, int flags) {
    return made_private(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateFileMode));
}

int open_private_unnamed(const fs::path& dir, int flags) {
    return made_private(::open(dir.c_str(), flags | O_TMPFILE | O_CLOEXEC, kPrivateFileMode));
}

void create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return;
    (void)::fchmod(fd, kPrivateFileMode);
    ::close(fd);
}

std::error_code copy_private_file(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return os_code(errno);
    Fd out(open_private_file(to, O_WRONLY | O_TRUNC));
    if (out.get() < 0) return os_code(errno);
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_code(errno);
        }
        if (n == 0) break;
        const char* p = buf.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            const ssize_t w = ::write(out.get(), p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return os_code(errno);
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (const int err = out.close()) return os_code(err);
    return {};
}

std::optional<mode_t> open_to_others(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const mode_t bits = st.st_mode & 07777;
    if ((bits & 077) == 0) return std::nullopt;
    return bits;
}

}  // namespace zd
