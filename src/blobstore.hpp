// Content-addressed blob files in the data directory.
//
// A blob lives at blobs/<id[0..2]>/<id[2..4]>/<id>, where id is the lowercase hexadecimal
// SHA-256 of its bytes. Content is always written to a file in tmp/ without a name, synchronised
// to disk and then linked into place, so a file under a valid name is always complete and hashes
// to it, and a write that never ends (a crash included) leaves nothing behind. On a file system
// without such files, a named tmp/<uuid>.part is renamed instead, and removed at start once an
// hour old. The store keeps no index: callers record blobs in the database themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "crypto.hpp"
#include "disk_space.hpp"
#include "stream.hpp"

namespace zd {

// What put / put_bytes stored.
struct PutResult {
    std::string sha;           // 64 lowercase hex characters
    std::uint64_t size = 0;    // bytes
    std::string content_type;  // as recognised by sniff::sniff
    bool created = false;      // false when the blob was already stored (nothing rewritten)
};

class BlobWriter;

// Cheap to copy; all copies refer to the same directories.
class BlobStore {
public:
    // Creates data_dir/"blobs" and data_dir/"tmp" (with parents) and removes temporary files
    // older than an hour (or dated in the future). Blocking; throws ApiError::io.
    static BlobStore open(const std::filesystem::path& data_dir);

    // The room on the data directory's file system, shared by every copy.
    DiskSpace& space() const { return *space_; }
    // True when blobs are written to files without a name (else to named ".part" files).
    bool unnamed_files() const { return unnamed_; }
    // Writes named ".part" files from now on, as on a file system without unnamed ones; for tests.
    void use_named_files() { unnamed_ = false; }

    // Exactly 64 characters of 0-9 / a-f.
    static bool is_blob_id(std::string_view text);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& tmp_dir() const { return tmp_; }

    // Final path of a validated id (whether or not the file exists).
    std::filesystem::path path(std::string_view id) const;
    // True when `text` is a blob id and its file exists as a regular file (links followed).
    bool exists(std::string_view text) const;

    // Streams `body` into the store. With `claimed_id` the content must hash to it (the team
    // blob upload passes the id from its path); without, the content's own hash is the id.
    //   400 "blob id must be a lowercase sha256 hex string"  claimed id malformed (no file made)
    //   413 too_large                                         more than `limit` bytes
    //   400 "content does not match its sha256"               digest differs from claimed id
    //   415 unsupported_media                                 sniff recognises nothing
    //   507 insufficient_storage                              the disk is full, below its
    //                                                         reserve, or `client`'s transfers
    //                                                         hold their whole share of it
    //   500 "io: ..."                                         file-system failure
    // An ApiError thrown by `body` propagates unchanged; any other exception from it becomes
    // 413 when its text contains "length limit", else 400 "upload failed: " + its text.
    // File work runs on the blocking pool in batches; memory stays bounded by the batch size
    // plus one chunk. On every failure the temporary file is removed. `client` (see
    // DiskSpace::hold) is whose share of the disk the file counts against; empty for none.
    // `declared`, the body's announced length when it has one within `limit`, is taken of that
    // share before a byte of the body is read (507 at once when it does not fit).
    // Build the ChunkSource in its own statement, not inside the co_await expression: GCC 12
    // destroys closure temporaries of such an expression twice.
    boost::asio::awaitable<PutResult> put(std::optional<std::string> claimed_id, ChunkSource body,
                                          std::uint64_t limit, std::string client = {},
                                          std::optional<std::uint64_t> declared = std::nullopt) const;

    // Stores bytes already in memory (no size limit: callers bound them). 415 when sniff
    // recognises nothing, 507 when the disk is full or below its reserve; written through a
    // synchronised temporary file like put.
    boost::asio::awaitable<PutResult> put_bytes(std::string bytes) const;
    // The same on the calling thread (commands, tests, code already on the blocking pool).
    PutResult put_bytes_sync(std::string_view bytes) const;

    // Bytes put/put_bytes hand to file writes at once. An upload holds at most two batches (one
    // written while the next arrives): a slow uploader holds little while the network is waited
    // for.
    static constexpr std::size_t kBatchBytes = 64 << 10;

private:
    friend class BlobWriter;
    BlobStore(std::filesystem::path root, std::filesystem::path tmp, std::shared_ptr<DiskSpace> space)
        : root_(std::move(root)), tmp_(std::move(tmp)), space_(std::move(space)) {}
    std::filesystem::path root_;
    std::filesystem::path tmp_;
    std::shared_ptr<DiskSpace> space_;
    bool unnamed_ = false;
};

// Synchronous streaming writer behind put: blocking file work, call it from the blocking pool
// (or from tests). The temporary file is created by the constructor and removed by the
// destructor unless finish() moved it into place. It holds its bytes of `client`'s share of the
// disk (see DiskSpace::hold) until then; `ahead` bytes of it are taken before the file is made
// (507, nothing made, when they do not fit).
class BlobWriter {
public:
    BlobWriter(const BlobStore& store, std::uint64_t limit, std::string client = {}, std::uint64_t ahead = 0);
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;

    // Counts, hashes and writes one chunk (any length, including zero). Throws
    // ApiError::too_large (nothing of the chunk written) once the total passes the limit,
    // ApiError 507 when the disk has no room for it, and ApiError::io on other write failures.
    void write(std::string_view chunk);
    // Asks the kernel to start writing the bytes from `offset` on to disk now, so that the final
    // fsync finds little left to do. Best effort.
    void start_writeback(std::uint64_t offset) noexcept;

    // Synchronises and closes the file, checks `expected` (when given), sniffs the head and
    // moves the file into place, or drops it when the blob is already stored. Errors as put.
    PutResult finish(std::optional<std::string_view> expected = std::nullopt);

    // Removes the temporary file now (idempotent; also done by the destructor).
    void abort() noexcept;

    std::uint64_t size() const { return size_; }
    // The named temporary file; empty when it has no name.
    const std::filesystem::path& tmp_path() const { return tmp_path_; }

private:
    // Moves the finished file to `final_path`; false when another writer's file got there first.
    bool place(const std::filesystem::path& final_path);

    BlobStore store_;
    std::uint64_t limit_;
    DiskHold hold_;
    std::filesystem::path tmp_path_;
    int fd_ = -1;
    bool done_ = false;  // temporary file placed or removed
    crypto::Sha256 hasher_;
    std::uint64_t size_ = 0;
    std::string head_;
};

}  // namespace zd
