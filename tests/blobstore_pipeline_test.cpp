// The streamed store reads the next batch of a body while the previous one is written: a failure
// on either side, whenever it comes, still ends the store with the right error and no file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "blobstore.hpp"
#include "crypto.hpp"
#include "error.hpp"

namespace fs = std::filesystem;
using zd::ApiError;
using zd::BlobStore;

namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zd-blob-pipe-" + zd::crypto::uuid_v4());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// `total` bytes of a PNG in chunks of `step`; counts what was pulled.
struct Body {
    std::string data;
    std::size_t step;
    std::size_t at = 0;
    std::size_t pulled_bytes = 0;
};

zd::ChunkSource source_of(std::shared_ptr<Body> b) {
    return [b]() -> boost::asio::awaitable<std::optional<std::string>> {
        if (b->at >= b->data.size()) co_return std::nullopt;
        auto chunk = b->data.substr(b->at, b->step);
        b->at += chunk.size();
        b->pulled_bytes += chunk.size();
        co_return chunk;
    };
}

std::shared_ptr<Body> png_body(std::size_t total, std::size_t step) {
    auto b = std::make_shared<Body>();
    b->data = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    b->data.resize(total, 'p');
    b->step = step;
    return b;
}

zd::PutResult run_put(const BlobStore& store, std::shared_ptr<Body> b, std::uint64_t limit) {
    boost::asio::io_context ctx;
    auto body = source_of(std::move(b));
    auto fut = boost::asio::co_spawn(ctx, store.put(std::nullopt, std::move(body), limit), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

// Caps the size of files this process may write; a write past it fails (EFBIG) instead of
// raising SIGXFSZ. Restored on destruction.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit cap = old_;
        cap.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// No temporary file left: none in the directory, and none held open without a name.
bool tmp_empty(const BlobStore& s) { return fs::is_empty(s.tmp_dir()) && s.space().held() == 0; }

std::size_t blob_files(const BlobStore& s) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(s.root()))
        if (e.is_regular_file()) ++n;
    return n;
}

TEST(BlobPipeline, WriteFailureWhileTheNextBatchIsReadRemovesTheFile) {
    TempDir dir;
    BlobStore store = BlobStore::open(dir.path);
    const std::size_t batch = BlobStore::kBatchBytes;
    // The second batch's write fails while the third is being read.
    auto body = png_body(batch * 5, 64 * 1024);
    {
        FileSizeCap cap(batch + batch / 2);
        try {
            run_put(store, body, 1ull << 30);
            ADD_FAILURE() << "stored past the file size cap";
        } catch (const ApiError& e) {
            // A file the disk cannot hold is the client's 507, not an internal error.
            EXPECT_EQ(e.status(), 507) << e.message();
            EXPECT_EQ(e.code(), "insufficient_storage");
        }
    }
    EXPECT_TRUE(tmp_empty(store));
    EXPECT_EQ(blob_files(store), 0u);
    // Reading stopped soon after the failure: at most the batch in flight beside it.
    EXPECT_LE(body->pulled_bytes, batch * 3 + body->step);
}

TEST(BlobPipeline, LimitIsExactWhateverBatchItFallsIn) {
    const std::size_t batch = BlobStore::kBatchBytes;
    struct Case {
        std::size_t total;
        std::uint64_t limit;
        bool fits;
    };
    const Case cases[] = {
        {batch * 3 + 7, batch * 3 + 7, true},   // exactly the limit, the last batch short
        {batch * 3 + 8, batch * 3 + 7, false},  // one byte over, found in a later batch
        {batch * 2, batch * 2, true},           // ends on a batch boundary
        {batch * 2 + 1, batch * 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        TempDir dir;
        BlobStore store = BlobStore::open(dir.path);
        auto body = png_body(c.total, 100 * 1000);
        if (c.fits) {
            auto r = run_put(store, body, c.limit);
            EXPECT_EQ(r.size, c.total);
            EXPECT_EQ(r.sha, zd::crypto::sha256_hex(body->data));
            EXPECT_TRUE(r.created);
            EXPECT_EQ(fs::file_size(store.path(r.sha)), c.total);
        } else {
            try {
                run_put(store, body, c.limit);
                ADD_FAILURE() << "stored over the limit";
            } catch (const ApiError& e) {
                EXPECT_EQ(e.status(), 413);
            }
            EXPECT_EQ(blob_files(store), 0u);
        }
        EXPECT_TRUE(tmp_empty(store));
    }
}

}  // namespace
