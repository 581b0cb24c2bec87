#include "blobstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "error.hpp"
#include "private_files.hpp"
#include "sniff.hpp"

namespace zd {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Temporary files older than this are leftovers of crashed or abandoned writes.
constexpr std::int64_t kStaleTmpSeconds = 3600;

// Leading bytes of new content handed to sniff::sniff: exactly the first 4096, byte-order mark
// included, so whether an upload is accepted never depends on bytes beyond them.
constexpr std::size_t kHeadBytes = sniff::kJsonWindow;

std::string errno_text(int err) { return std::generic_category().message(err); }

// A full disk is the client's 507, anything else an internal "io: " error.
[[noreturn]] void fail_io(int err) {
    if (no_space_errno(err)) throw ApiError::disk_full();
    throw ApiError::io(errno_text(err));
}

// The path through which a file without a name is linked into a directory.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether files without a name can be made in `tmp` and linked into place: the file system must
// know them and /proc must be there to link them through. A disk full at start tells nothing of
// either: such files are taken to work, and are the ones made once there is room again.
bool unnamed_files_work(const fs::path& tmp) {
    const int fd = open_private_unnamed(tmp, O_WRONLY);
    if (fd < 0) return no_space_errno(errno);
    const fs::path probe = tmp / (crypto::uuid_v4() + ".probe");
    const bool linked = ::linkat(AT_FDCWD, fd_path(fd).c_str(), AT_FDCWD, probe.c_str(), AT_SYMLINK_FOLLOW) == 0;
    const int err = errno;
    if (linked) ::unlink(probe.c_str());
    ::close(fd);
    return linked || no_space_errno(err);
}

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes a rename durable; best effort, the file is complete either way.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::optional<std::string> sniff_head(std::string_view head) {
    auto type = sniff::sniff(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (!type) return std::nullopt;
    return std::string(*type);
}

// Maps a failure of the request body that is not already an ApiError.
ApiError stream_error(std::string_view text) {
    if (text.find("length limit") != std::string_view::npos) return ApiError::too_large();
    return ApiError::bad("upload failed: " + std::string(text));
}

}  // namespace

BlobStore BlobStore::open(const fs::path& data_dir) {
    BlobStore store(data_dir / "blobs", data_dir / "tmp", DiskSpace::of(data_dir));
    if (auto ec = create_private_dirs(store.root_)) throw ApiError::io(ec.message());
    if (auto ec = create_private_dirs(store.tmp_)) throw ApiError::io(ec.message());
    store.unnamed_ = unnamed_files_work(store.tmp_);

    std::error_code ec;
    fs::directory_iterator it(store.tmp_, ec);
    if (ec) throw ApiError::io(ec.message());
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        struct stat st {};
        bool remove = true;
        if (::lstat(p.c_str(), &st) == 0) {
            auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (mtime <= now) {
                auto age_s = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
                remove = age_s > kStaleTmpSeconds;
            }
        }
        // unlink, not remove: a subdirectory is not ours to delete.
        if (remove) ::unlink(p.c_str());
    }
    return store;
}

bool BlobStore::is_blob_id(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path BlobStore::path(std::string_view id) const {
    return root_ / std::string(id.substr(0, 2)) / std::string(id.substr(2, 2)) / std::string(id);
}

bool BlobStore::exists(std::string_view text) const { return is_blob_id(text) && regular_file_at(path(text)); }

// ---- BlobWriter ----------------------------------------------------------------------------

BlobWriter::BlobWriter(const BlobStore& store, std::uint64_t limit, std::string client, std::uint64_t ahead)
    : store_(store), limit_(limit), hold_(store.space_->hold(std::move(client), limit)) {
    try {
        hold_.take_ahead(ahead);
    } catch (const DiskRefused& e) {
        done_ = true;  // nothing was created
        throw ApiError::insufficient_storage(std::string(e.text()));
    }
    if (store.unnamed_) {
        fd_ = open_private_unnamed(store.tmp_, O_WRONLY);
    } else {
        tmp_path_ = store.tmp_ / (crypto::uuid_v4() + ".part");
        fd_ = open_private_file(tmp_path_, O_WRONLY | O_TRUNC);
    }
    if (fd_ < 0) {
        done_ = true;  // nothing was created
        fail_io(errno);
    }
}

BlobWriter::~BlobWriter() { abort(); }

void BlobWriter::abort() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!done_) {
        if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
        done_ = true;
    }
    hold_ = DiskHold();
}

void BlobWriter::write(std::string_view chunk) {
    if (fd_ < 0) throw ApiError::io("blob writer is closed");
    // size_ never exceeds limit_, so the subtraction cannot wrap.
    if (chunk.size() > limit_ - size_) throw ApiError::too_large();
    try {
        hold_.grow(chunk.size());
    } catch (const DiskRefused& e) {
        throw ApiError::insufficient_storage(std::string(e.text()));
    }
    size_ += chunk.size();
    if (head_.size() < kHeadBytes) head_.append(chunk.substr(0, kHeadBytes - head_.size()));
    hasher_.update(chunk);
    while (!chunk.empty()) {
        ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io(errno);
        }
        if (n == 0) throw ApiError::io("failed to write whole buffer");
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
}

void BlobWriter::start_writeback(std::uint64_t offset) noexcept {
    if (fd_ >= 0 && size_ > offset)
        (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size_ - offset), SYNC_FILE_RANGE_WRITE);
}

bool BlobWriter::place(const fs::path& final_path) {
    if (auto ec = create_private_dirs(final_path.parent_path())) fail_io(ec.value());
    if (tmp_path_.empty()) {
        // Linked while still open: an unnamed file is gone once closed.
        const int linked = ::linkat(AT_FDCWD, fd_path(fd_).c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW);
        const int err = linked == 0 ? 0 : errno;
        abort();
        if (linked == 0) return true;
        // A concurrent writer of the same content may have won; its file is just as good.
        if (regular_file_at(final_path)) return false;
        fail_io(err);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail_io(errno);
    if (::rename(tmp_path_.c_str(), final_path.c_str()) != 0) {
        const int err = errno;
        if (regular_file_at(final_path)) {
            abort();
            return false;
        }
        fail_io(err);
    }
    done_ = true;
    hold_ = DiskHold();
    return true;
}

PutResult BlobWriter::finish(std::optional<std::string_view> expected) {
    if (fd_ < 0) throw ApiError::io("blob writer is closed");
    try {
        if (::fsync(fd_) != 0) fail_io(errno);

        PutResult out;
        out.sha = hasher_.finish_hex();
        out.size = size_;
        if (expected && *expected != out.sha) throw ApiError::bad("content does not match its sha256");
        auto type = sniff_head(head_);
        if (!type) throw ApiError::unsupported_media();
        out.content_type = std::move(*type);

        const fs::path final_path = store_.path(out.sha);
        if (regular_file_at(final_path)) {
            abort();  // already stored: the existing file stays untouched
            return out;
        }
        if (!place(final_path)) return out;
        sync_dir(final_path.parent_path());
        out.created = true;
        return out;
    } catch (...) {
        abort();
        throw;
    }
}

// ---- asynchronous stores -------------------------------------------------------------------

namespace {

struct PutState {
    PutState(const BlobStore& store, std::uint64_t limit, std::string client, std::uint64_t ahead)
        : writer(store, limit, std::move(client), ahead) {}
    PutState(const PutState&) = delete;
    PutState& operator=(const PutState&) = delete;

    // Writes one batch and starts writing it to disk now, so that the final fsync finds little
    // left to do instead of the whole blob. The fsync in finish() is what makes it durable.
    void write(std::string_view batch) {
        const std::uint64_t offset = writer.size();
        writer.write(batch);
        writer.start_writeback(offset);
    }

    BlobWriter writer;
};

// Runs an awaitable to its end and keeps its failure instead of throwing it, so that two such
// branches run side by side always both finish (neither is cancelled halfway by the other).
boost::asio::awaitable<void> settle(boost::asio::awaitable<void> work, std::exception_ptr& failure) {
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
}

// Pulls chunks into `batch` until it holds a batch's worth or the body ends (`ended`). The limit
// is checked on the running count before a chunk is kept.
boost::asio::awaitable<void> read_batch(ChunkSource& body, std::string& batch, std::uint64_t& total,
                                        std::uint64_t limit, bool& ended) {
    while (batch.size() < BlobStore::kBatchBytes) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await body();
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            throw stream_error(e.what());
        }
        if (!chunk) {
            ended = true;
            co_return;
        }
        if (chunk->size() > limit - total) throw ApiError::too_large();
        total += chunk->size();
        if (batch.empty()) batch = std::move(*chunk);
        else batch += *chunk;
    }
}

// Runs file work on the blocking pool; failures that are not ApiError become "io: " errors.
//
// GCC 12 destroys a lambda (or aggregate) temporary twice when it is created in the same
// full-expression as a co_await, so every closure here is a named local moved into the call.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
    using R = std::invoke_result_t<F&>;
    auto guarded = [f = std::move(f)]() mutable -> R {
        try {
            return f();
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            throw ApiError::io(e.what());
        } catch (...) {
            throw ApiError::io("background task failed");
        }
    };
    co_return co_await run_blocking(std::move(guarded));
}

}  // namespace

boost::asio::awaitable<PutResult> BlobStore::put(std::optional<std::string> claimed_id, ChunkSource body,
                                                 std::uint64_t limit, std::string client,
                                                 std::optional<std::uint64_t> declared) const {
    if (claimed_id && !is_blob_id(*claimed_id)) throw ApiError::bad("blob id must be a lowercase sha256 hex string");
    // A length over the limit is the body's 413, found on its first read; nothing is taken for it.
    const std::uint64_t ahead = declared && *declared <= limit ? *declared : 0;

    BlobStore store = *this;
    std::shared_ptr<PutState> st;
    std::exception_ptr failure;
    PutResult result;
    try {
        auto create = [store, limit, client = std::move(client), ahead] {
            return std::make_shared<PutState>(store, limit, client, ahead);
        };
        st = co_await on_pool(std::move(create));
        std::uint64_t total = 0;
        bool ended = false;
        std::string batch;
        co_await read_batch(body, batch, total, limit, ended);
        // While one batch is hashed and written on the pool, the next one is read from the body.
        while (!ended) {
            auto write = [st, data = std::move(batch)] { st->write(data); };
            batch = std::string();
            std::exception_ptr read_failure;
            std::exception_ptr write_failure;
            auto reading = settle(read_batch(body, batch, total, limit, ended), read_failure);
            auto writing = settle(on_pool(std::move(write)), write_failure);
            auto both = std::move(reading) && std::move(writing);
            co_await std::move(both);
            // The earlier bytes' failure first, as if the work had been done in order.
            if (write_failure) std::rethrow_exception(write_failure);
            if (read_failure) std::rethrow_exception(read_failure);
        }
        auto finish = [st, claimed_id, data = std::move(batch)] {
            st->write(data);
            return st->writer.finish(claimed_id ? std::optional<std::string_view>(*claimed_id) : std::nullopt);
        };
        result = co_await on_pool(std::move(finish));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (st) {
            try {
                auto remove = [st] { st->writer.abort(); };
                co_await on_pool(std::move(remove));
            } catch (...) {
                // The destructor retries the removal; the original failure is what matters.
            }
        }
        std::rethrow_exception(failure);
    }
    co_return result;
}

PutResult BlobStore::put_bytes_sync(std::string_view bytes) const {
    auto type = sniff_head(bytes.substr(0, kHeadBytes));
    if (!type) throw ApiError::unsupported_media();
    std::string sha = crypto::sha256_hex(bytes);
    if (exists(sha)) return PutResult{std::move(sha), bytes.size(), std::move(*type), false};
    BlobWriter writer(*this, bytes.size());
    writer.write(bytes);
    return writer.finish(sha);
}

boost::asio::awaitable<PutResult> BlobStore::put_bytes(std::string bytes) const {
    auto store_bytes = [store = *this, bytes = std::move(bytes)] { return store.put_bytes_sync(bytes); };
    co_return co_await on_pool(std::move(store_bytes));
}

}  // namespace zd
