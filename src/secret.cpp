#include "secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "crypto.hpp"
#include "error.hpp"
#include "private_files.hpp"

namespace zd {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

[[noreturn]] void fail_io(int err) { throw ApiError::io(errno_text(err)); }

// The file's content, or none when it does not exist. Any other failure throws: replacing a key
// that merely could not be read would invalidate every share link for a transient fault.
std::optional<std::string> read_key_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail_io(errno);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail_io(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // A key file is 64 characters plus whitespace; anything huge is malformed anyway.
        if (out.size() > (1 << 16)) break;
    }
    ::close(fd);
    return out;
}

std::optional<SecretKey> parse_key(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    auto last = text.find_last_not_of(kSpace);
    auto bytes = crypto::hex_decode(text.substr(first, last - first + 1));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SecretKey key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io(errno);
        }
        if (n == 0) throw ApiError::io("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Makes the rename itself durable; best effort, the key is already in place.
void sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void write_key(const std::filesystem::path& file, const SecretKey& key) {
    std::filesystem::path tmp = file;
    tmp.replace_extension("tmp");
    // 0600 also for a leftover secret.tmp, which would keep its old bits through open().
    int fd = open_private_file(tmp, O_WRONLY | O_TRUNC);
    if (fd < 0) fail_io(errno);
    try {
        write_all(fd, crypto::hex(std::span<const std::uint8_t>(key)));
        if (::fsync(fd) != 0) fail_io(errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail_io(err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail_io(err);
    }
    sync_dir(file.parent_path());
}

}  // namespace

SecretKey load_or_create_secret(const std::filesystem::path& key_file) {
    if (auto text = read_key_file(key_file)) {
        if (auto key = parse_key(*text)) return *key;
    }
    SecretKey key{};
    crypto::fill_random(key);
    write_key(key_file, key);
    return key;
}

}  // namespace zd
