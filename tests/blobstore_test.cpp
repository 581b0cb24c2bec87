/*
 * Runs BlobStore and BlobWriter against real directory trees under the system's temporary path and
 * checks returned metadata, stored bytes, refusals and cleanup. A scripted Source plays the
 * request body: chunked() cuts a string into pieces, source_of() wraps them as a ChunkSource, and
 * the store draws them through pull() while run_sync drives the coroutine to its end. The Source
 * is shared with the test, which can read afterwards how many pulls were made. The fixture opens a
 * store per test, with the test parameter choosing the kind of temporary file. After a refusal,
 * tests look for leftovers on two sides: files on disk, and bytes still held in the store's space
 * accounting.
 */
#include "blobstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "crypto.hpp"
#include "error.hpp"
#include "support/async.hpp"
#include "support/file_limit.hpp"

namespace fs = std::filesystem;
using zd::ApiError;
using zd::BlobStore;
using zd::BlobWriter;
using zd::PutResult;

namespace {

// The explicit length of 16 is needed because the literal contains NUL bytes; without it the
// string would stop after the 8-byte signature. With the 100 filler bytes the body is 116 bytes
// long, a size several tests count on.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(100, 'x');
const std::string kJson = R"({"hello": "world"})";

// Owns a directory with a fresh UUID in its name, so tests running at the same time do not share a
// tree. Copying one would make two owners delete the same path.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("zd-blob-test-" + zd::crypto::uuid_v4());
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using zd::test::run_sync;

// A request body served from a list of chunks; optionally fails after `fail_after` chunks.
struct Source {
    std::vector<std::string> chunks;
    // Index of the chunk to hand out next, which is also the number of chunks already delivered.
    std::size_t next = 0;
    // Counts every call, including the one that reports the end of the body or fails, so it can be
    // one higher than the number of chunks delivered.
    std::size_t pulls = 0;
    // Compared with `next` before a chunk is handed out: a value of 2 delivers chunks 0 and 1 and
    // fails on the third pull. When it is set, `fail` must be set too, as calling an empty
    // std::function throws std::bad_function_call.
    std::optional<std::size_t> fail_after;
    std::function<void()> fail;
};

// Takes the shared_ptr by value so that the coroutine frame keeps the Source alive across
// suspension; a reference could dangle.
boost::asio::awaitable<std::optional<std::string>> pull(std::shared_ptr<Source> s) {
    ++s->pulls;
    if (s->fail_after && s->next == *s->fail_after) s->fail();
    // The end of the body is nullopt, not an empty string, so an empty chunk can be served in the
    // middle of a body.
    if (s->next == s->chunks.size()) co_return std::nullopt;
    co_return s->chunks[s->next++];
}

zd::ChunkSource source_of(std::shared_ptr<Source> s) {
    // A plain lambda that forwards to a coroutine: the pointer is copied into pull()'s own frame,
    // so a pending pull does not depend on this closure staying alive.
    return [s] { return pull(s); };
}

// Cuts `data` into pieces of `step` bytes, the last one possibly shorter: 116 bytes at step 7 give
// 16 full chunks and one of 4. Empty data gives no chunks, so the first pull ends the body. `step`
// must not be zero, or the loop would not advance.
std::shared_ptr<Source> chunked(const std::string& data, std::size_t step) {
    auto s = std::make_shared<Source>();
    for (std::size_t i = 0; i < data.size(); i += step) s->chunks.push_back(data.substr(i, step));
    return s;
}

std::string read_file(const fs::path& p) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty
    // string, so a missing blob shows up as a content mismatch.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_entries(const fs::path& dir) {
    // Counts direct entries of any type, without descending, so a stray subdirectory or link is
    // noticed as well as a file.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `f`, expecting an ApiError of `status` (and `message` when given).
template <class F>
void expect_api_error(F&& f, int status, const std::string& message = {}) {
    // Only ApiError is caught here; another exception type passes through and fails the test in
    // gtest. An empty `message` means that the text is not compared.
    try {
        f();
        ADD_FAILURE() << "no error, expected " << status;
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), status) << e.message() << " " << e.detail();
        if (!message.empty()) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

// Every case runs with both kinds of temporary file: without a name (where the file system has
// them) and named ".part" files (the fallback where it has not).
class BlobStoreTest : public ::testing::TestWithParam<bool> {
protected:
    // Declared before `store` because members are initialised in order and the store opens inside
    // this path. Destruction runs in reverse, so the tree is removed after the store is gone.
    TempDir dir;
    BlobStore store = open_store(dir.path, GetParam());

    static BlobStore open_store(const fs::path& path, bool named) {
        BlobStore s = BlobStore::open(path);
        // The switch is made on the opened store, before any write. Tests that call
        // BlobStore::open directly for an extra tree do not pass through here and keep the default
        // kind.
        if (named) s.use_named_files();
        return s;
    }

    // Runs one streamed put to completion and returns its result or rethrows its error. The
    // default limit is 1 GiB, far above the bodies used here, so size matters only where a test
    // passes its own limit.
    PutResult put(std::optional<std::string> id, std::shared_ptr<Source> s, std::uint64_t limit = 1 << 30) {
        return run_sync(store.put(std::move(id), source_of(std::move(s)), limit));
    }
    // No temporary file left: none in the directory, and none held open without a name.
    bool tmp_empty() { return count_entries(store.tmp_dir()) == 0 && store.space().held() == 0; }
    // Blob files anywhere in the tree.
    std::size_t blob_count() {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(store.root()))
            if (e.is_regular_file()) ++n;
        return n;
    }
};

TEST_P(BlobStoreTest, OpenCreatesTreeAndPathSplitsTheId) {
    EXPECT_TRUE(fs::is_directory(dir.path / "blobs"));
    EXPECT_TRUE(fs::is_directory(dir.path / "tmp"));
    // Four leading characters plus 60 zeros make a full 64-character id: "ab" and "cd" become
    // directory levels, while the file name keeps the whole id.
    const std::string id = "abcd" + std::string(60, '0');
    EXPECT_EQ(store.path(id), dir.path / "blobs" / "ab" / "cd" / id);
}

TEST_P(BlobStoreTest, StreamedPutStoresAndOneByteChunksMatchOneChunk) {
    const std::string id = zd::crypto::sha256_hex(kPng);
    PutResult whole = put(id, chunked(kPng, kPng.size()));
    EXPECT_EQ(whole.sha, id);
    EXPECT_EQ(whole.size, kPng.size());
    EXPECT_EQ(whole.content_type, "image/png");
    EXPECT_TRUE(whole.created);
    EXPECT_EQ(read_file(store.path(id)), kPng);
    EXPECT_TRUE(store.exists(id));
    EXPECT_TRUE(tmp_empty());

    // Same content in one-byte chunks: the PNG signature spans eight chunks.
    TempDir other;
    BlobStore store2 = BlobStore::open(other.path);
    PutResult bytes = run_sync(store2.put(id, source_of(chunked(kPng, 1)), 1 << 20));
    EXPECT_EQ(bytes.sha, whole.sha);
    EXPECT_EQ(bytes.size, whole.size);
    EXPECT_EQ(bytes.content_type, "image/png");
    EXPECT_EQ(read_file(store2.path(id)), kPng);
}

TEST_P(BlobStoreTest, SignatureSplitAcrossChunksWithEmptyChunksIsSniffed) {
    auto s = std::make_shared<Source>();
    // The 8-byte signature arrives as 3, 2 and 3 bytes with empty chunks between, so the type
    // cannot be settled from the first non-empty chunk, and an empty chunk must not be taken for
    // the end.
    s->chunks = {"", kPng.substr(0, 3), "", kPng.substr(3, 2), kPng.substr(5)};
    PutResult r = put(std::nullopt, s);
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(r.sha, zd::crypto::sha256_hex(kPng));
    EXPECT_EQ(read_file(store.path(r.sha)), kPng);
}

TEST_P(BlobStoreTest, LargeBodyAcrossBatchesKeepsItsDigest) {
    // Over three batches, in chunks both smaller and larger than a batch.
    std::string body(BlobStore::kBatchBytes * 3 + 12345, ' ');
    // The opening bracket is what the expected application/json rests on, as the rest of the body
    // is not valid JSON.
    body.front() = '[';
    body.back() = ']';
    // Letters at a stride of 977 make the content vary along its length, so batches written in the
    // wrong order or twice would change the digest; plain spaces could hide that.
    for (std::size_t i = 1; i < body.size() - 1; i += 977) body[i] = static_cast<char>('a' + i % 26);
    const std::string id = zd::crypto::sha256_hex(body);
    for (std::size_t step : {std::size_t{65536}, BlobStore::kBatchBytes + 1}) {
        TempDir d;
        BlobStore s = BlobStore::open(d.path);
        // The limit equals the body size, so counting any byte twice across batches would turn
        // this put into a 413.
        PutResult r = run_sync(s.put(id, source_of(chunked(body, step)), body.size()));
        EXPECT_EQ(r.sha, id);
        EXPECT_EQ(r.size, body.size());
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(fs::file_size(s.path(id)), body.size());
        EXPECT_EQ(zd::crypto::sha256_hex(read_file(s.path(id))), id);
    }
}

// Only the first 4096 bytes decide the type: a byte-order mark does not extend the window, so a
// NUL or an invalid byte right after it is not looked at, while one inside it is.
TEST_P(BlobStoreTest, OnlyTheFirst4096BytesAreSniffed) {
    struct Case {
        std::size_t at;        // offset of the bad byte in the body
        char bad;
        const char* expected;  // content type, or nullptr for 415
    };
    const std::vector<Case> cases{
        {4095, '\0', nullptr},
        {4095, '\xFF', nullptr},
        {4096, '\0', "application/json"},
        {4096, '\xFF', "application/json"},
        {4098, '\0', "application/json"},
    };
    for (const auto& c : cases) {
        // Three mark bytes, the bracket, 5000 letters and a closing bracket: 5005 bytes. Offset
        // 4095 is the last one inside the window and 4096 the first outside. Offset 4098 would be
        // the last one inside if the 3-byte mark were added to the window.
        std::string body = "\xEF\xBB\xBF[" + std::string(5000, 'a') + "]";
        body[c.at] = c.bad;
        // The hash is taken after the bad byte is put in, so the claimed id matches and a refusal
        // can come only from the content type.
        const std::string id = zd::crypto::sha256_hex(body);
        const std::string label = std::to_string(c.at) + (c.bad ? " FF" : " NUL");
        // Step 4097 delivers offset 4096 in the same chunk as the window, so the sniffer has to
        // cut the chunk instead of judging everything it has received.
        for (std::size_t step : {std::size_t{1}, std::size_t{4097}, body.size()}) {
            TempDir d;
            BlobStore s = BlobStore::open(d.path);
            if (c.expected) {
                EXPECT_EQ(run_sync(s.put(id, source_of(chunked(body, step)), 1 << 20)).content_type, c.expected) << label;
            } else {
                expect_api_error([&] { run_sync(s.put(id, source_of(chunked(body, step)), 1 << 20)); }, 415);
            }
        }
        TempDir d;
        BlobStore s = BlobStore::open(d.path);
        if (c.expected) {
            EXPECT_EQ(s.put_bytes_sync(body).content_type, c.expected) << label;
            EXPECT_EQ(run_sync(s.put_bytes(body)).content_type, c.expected) << label;
        } else {
            expect_api_error([&] { s.put_bytes_sync(body); }, 415);
            expect_api_error([&] { run_sync(s.put_bytes(body)); }, 415);
        }
    }
}

TEST_P(BlobStoreTest, LimitIsInclusiveAndOneMoreByteIsRefusedEarly) {
    const std::uint64_t limit = kPng.size();
    EXPECT_EQ(put(std::nullopt, chunked(kPng, 7), limit).size, limit);

    const std::string bigger = kPng + "x" + std::string(50, 'y');
    auto s = chunked(bigger, 1);
    // The limit is 116 and the chunks are one byte each, so pull 117 brings the first byte too
    // many and must also be the last pull.
    expect_api_error([&] { put(std::nullopt, s, limit); }, 413, "payload too large");
    // Refused at the first byte past the limit, without reading the rest of the body.
    EXPECT_EQ(s->pulls, limit + 1);
    EXPECT_TRUE(tmp_empty());
    // The one blob is from the accepted put at the top of the test; the refused one added nothing.
    EXPECT_EQ(blob_count(), 1u);

    // One chunk jumping over the limit, and a zero limit.
    expect_api_error([&] { put(std::nullopt, chunked(bigger, bigger.size()), limit); }, 413);
    expect_api_error([&] { put(std::nullopt, chunked(kPng, 4), 0); }, 413);
    EXPECT_TRUE(tmp_empty());
}

TEST_P(BlobStoreTest, ContentAlreadyStoredIsNotRewritten) {
    const std::string id = zd::crypto::sha256_hex(kJson);
    EXPECT_TRUE(put(id, chunked(kJson, 5)).created);
    const fs::path p = store.path(id);
    // Dating the file five hours back makes a rewrite visible: replacing or touching it would move
    // its time away from this value.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(p, old_time);

    PutResult again = put(id, chunked(kJson, 3));
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.sha, id);
    EXPECT_EQ(again.size, kJson.size());
    EXPECT_EQ(again.content_type, "application/json");
    EXPECT_EQ(fs::last_write_time(p), old_time);
    EXPECT_TRUE(tmp_empty());

    PutResult bytes = store.put_bytes_sync(kJson);
    EXPECT_FALSE(bytes.created);
    EXPECT_EQ(bytes.sha, id);
    EXPECT_EQ(fs::last_write_time(p), old_time);
}

TEST_P(BlobStoreTest, RefusalsLeaveNoFiles) {
    const std::string png_id = zd::crypto::sha256_hex(kPng);
    const std::string empty_id = zd::crypto::sha256_hex("");
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::string body;
        int status;
        std::string message;
    };
    // The two empty-body rows fix the order of the checks: with a wrong hash the answer is 400,
    // and 415 appears only once the hash matches. A wrong hash therefore wins over an unsupported
    // type.
    const Case cases[] = {
        {"wrong hash", std::string(64, 'a'), kPng, 400, "content does not match its sha256"},
        {"hash of other content", zd::crypto::sha256_hex(kJson), kPng, 400, "content does not match its sha256"},
        {"empty body, its own hash", empty_id, "", 415, "unsupported content type"},
        {"empty body, other hash", png_id, "", 400, "content does not match its sha256"},
        {"plain text", std::nullopt, "hello, plain text", 415, "unsupported content type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_api_error([&] { put(c.id, chunked(c.body, 4)); }, c.status, c.message);
        EXPECT_TRUE(tmp_empty());
        EXPECT_EQ(blob_count(), 0u);
    }
}

TEST_P(BlobStoreTest, MalformedClaimedIdIsRefusedBeforeReading) {
    const std::string id = zd::crypto::sha256_hex(kPng);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Covers wrong case, 63 and 65 characters, a letter outside hex, and an empty string. The last
    // is a claimed id that is malformed, unlike nullopt, which means that no id was claimed.
    for (const std::string& bad : {upper, id.substr(0, 63), id + "0", std::string(64, 'g'), std::string()}) {
        auto s = chunked(kPng, 10);
        expect_api_error([&] { put(bad, s); }, 400, "blob id must be a lowercase sha256 hex string");
        // Zero pulls shows that the id is checked before the body is touched.
        EXPECT_EQ(s->pulls, 0u);
        EXPECT_TRUE(tmp_empty());
    }
    EXPECT_EQ(blob_count(), 0u);
}

TEST_P(BlobStoreTest, FailingBodyRemovesTheTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"api error passes unchanged", [] { throw ApiError::too_large(); }, 413, "payload too large"},
        {"api error 400", [] { throw ApiError::bad("upload failed: peer gone"); }, 400, "upload failed: peer gone"},
        {"other error", [] { throw std::runtime_error("connection reset"); }, 400, "upload failed: connection reset"},
        {"length limit text", [] { throw std::runtime_error("body length limit exceeded"); }, 413, "payload too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Well past one batch, so file writes have happened before the failure.
        auto s = chunked(std::string(BlobStore::kBatchBytes * 2, '['), 4096);
        // The failure replaces the third chunk from the end, so the last 12288 bytes never arrive
        // and the body can neither finish nor be committed.
        s->fail_after = s->chunks.size() - 3;
        s->fail = c.fail;
        expect_api_error([&] { put(std::nullopt, s); }, c.status, c.message);
        EXPECT_TRUE(tmp_empty());
        EXPECT_EQ(blob_count(), 0u);
    }
}

TEST_P(BlobStoreTest, ConcurrentPutsOfTheSameContentBothSucceed) {
    const std::string id = zd::crypto::sha256_hex(kPng);
    boost::asio::io_context ctx;
    // Both puts share one io_context run by a single thread, so they interleave at their
    // suspension points. Chunks of one and two bytes need 116 and 58 pulls, which makes them
    // progress at different rates.
    auto a = boost::asio::co_spawn(ctx, store.put(id, source_of(chunked(kPng, 1)), 1000), boost::asio::use_future);
    auto b = boost::asio::co_spawn(ctx, store.put(id, source_of(chunked(kPng, 2)), 1000), boost::asio::use_future);
    ctx.run();
    // run() has returned, so both futures are ready and get() does not block. `created` is left
    // unchecked because which put stores the file first is not part of the contract tested here.
    PutResult ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.sha, id);
    EXPECT_EQ(rb.sha, id);
    EXPECT_EQ(read_file(store.path(id)), kPng);
    EXPECT_TRUE(tmp_empty());
}

TEST_P(BlobStoreTest, ExistsOnlyForLowercaseIdsOfRegularFiles) {
    const std::string id = store.put_bytes_sync(kPng).sha;
    std::string upper = id;
    // Capitals are written in by position because a digest could have a decimal digit at any given
    // place; this way the text surely contains uppercase.
    upper[0] = 'A';
    upper[10] = 'F';
    const std::string dir_id = "ef" + std::string(62, '1');
    fs::create_directories(store.path(dir_id));  // a directory where a file would be

    struct Case {
        std::string text;
        bool exists;
    };
    const Case cases[] = {
        {id, true},
        {upper, false},
        {id.substr(0, 63), false},
        {id + "a", false},
        {std::string(64, '0'), false},
        {dir_id, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store.exists(c.text), c.exists) << c.text;
}

TEST_P(BlobStoreTest, PutBytesStoresThroughTheTemporaryDirectory) {
    PutResult r = store.put_bytes_sync(kPng);
    EXPECT_EQ(r.sha, zd::crypto::sha256_hex(kPng));
    EXPECT_EQ(r.size, kPng.size());
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_TRUE(r.created);
    EXPECT_EQ(read_file(store.path(r.sha)), kPng);
    EXPECT_TRUE(tmp_empty());

    PutResult async = run_sync(store.put_bytes(kJson));
    EXPECT_TRUE(async.created);
    EXPECT_EQ(async.content_type, "application/json");
    EXPECT_EQ(read_file(store.path(async.sha)), kJson);

    for (const std::string& bad : {std::string(), std::string("plain text")}) {
        expect_api_error([&] { store.put_bytes_sync(bad); }, 415, "unsupported content type");
        expect_api_error([&] { run_sync(store.put_bytes(bad)); }, 415);
    }
    EXPECT_TRUE(tmp_empty());
    EXPECT_EQ(blob_count(), 2u);
}

TEST_P(BlobStoreTest, WriterRemovesItsFileUnlessFinished) {
    const bool named = GetParam();
    fs::path tmp;
    {
        BlobWriter w(store, 100);
        // Copied out because the path is checked again after the writer has been destroyed.
        tmp = w.tmp_path();
        w.write(kJson);
        // What it wrote is held of the disk until its file is gone.
        EXPECT_EQ(store.space().held(), kJson.size());
        if (named) {
            EXPECT_EQ(tmp.parent_path(), store.tmp_dir());
            EXPECT_EQ(tmp.extension(), ".part");
            EXPECT_TRUE(fs::exists(tmp));
        } else {
            // Nothing under a name: a crash now would leave nothing behind.
            EXPECT_TRUE(tmp.empty());
            EXPECT_EQ(count_entries(store.tmp_dir()), 0u);
        }
    }
    if (named) EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(tmp_empty());

    // The limit is exactly the 18 bytes of kJson, filled one byte at a time. The extra byte is
    // refused with 413 but does not spoil the writer: its content stays as it was and finish()
    // still stores it under the right hash.
    BlobWriter w(store, kJson.size());
    for (char c : kJson) w.write(std::string_view(&c, 1));
    EXPECT_EQ(w.size(), kJson.size());
    expect_api_error([&] { w.write("x"); }, 413);
    PutResult r = w.finish(zd::crypto::sha256_hex(kJson));
    EXPECT_TRUE(r.created);
    EXPECT_EQ(read_file(store.path(r.sha)), kJson);
    EXPECT_TRUE(tmp_empty());
}

TEST_P(BlobStoreTest, OpenSweepsStaleTemporaryFiles) {
    using namespace std::chrono;
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* name;
        fs::file_time_type::duration age;  // negative: dated in the future
        bool directory;
        bool stays;
    };
    // Age decides, not the suffix: a fresh file without ".part" stays and an old one goes. The
    // cut-off lies between 3590 seconds and two hours. A file dated in the future is swept too,
    // since it would otherwise look fresh until the clock caught up, and directories are left
    // alone whatever their age.
    const Case cases[] = {
        {"two-hours.part", hours(2), false, false},
        {"ten-minutes.part", minutes(10), false, true},
        {"future.part", -hours(1), false, false},
        {"just-under-limit", seconds(3590), false, true},
        {"old-no-suffix", hours(3), false, false},
        {"old-subdir", hours(3), true, true},
    };
    for (const auto& c : cases) {
        fs::path p = store.tmp_dir() / c.name;
        if (c.directory)
            fs::create_directory(p);
        else
            std::ofstream(p) << "partial";
        // Set after the entry is created and its stream closed, as writing would reset the time.
        // The age is subtracted, so -1 hour gives a time one hour ahead.
        fs::last_write_time(p, now - c.age);
    }
    // A dangling link is judged by its own time, not its target's.
    fs::create_symlink(dir.path / "missing-target", store.tmp_dir() / "fresh-link");

    BlobStore reopened = BlobStore::open(dir.path);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(reopened.tmp_dir() / c.name), c.stays) << c.name;
    // is_symlink looks at the link itself; fs::exists would follow it to the missing target and
    // report false even though the link is still there.
    EXPECT_TRUE(fs::is_symlink(reopened.tmp_dir() / "fresh-link"));
}

TEST_P(BlobStoreTest, AFullDiskIs507AndLeavesNothing) {
    const std::string big = kPng + std::string(3 * BlobStore::kBatchBytes, 'z');
    {
        // No file may grow past one batch: the second batch's write fails (EFBIG, as ENOSPC would).
        zd::test::FileSizeLimit full(BlobStore::kBatchBytes);
        expect_api_error([&] { put(std::nullopt, chunked(big, 4096)); }, 507, "no space left on the server's disk");
        expect_api_error([&] { store.put_bytes_sync(big); }, 507, "no space left on the server's disk");
        // Repeats the put by hand because expect_api_error compares the status and message but not
        // the error code.
        try {
            put(std::nullopt, chunked(big, 4096));
            ADD_FAILURE() << "stored on a full disk";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.code(), "insufficient_storage");
        }
    }
    EXPECT_TRUE(tmp_empty());
    EXPECT_EQ(blob_count(), 0u);
    // Runs after the scope has lifted the file limit, and shows that the earlier failures did not
    // leave the store refusing writes.
    EXPECT_EQ(put(std::nullopt, chunked(big, 4096)).size, big.size()) << "stored once there is room";
}

TEST_P(BlobStoreTest, TransfersStopAtTheReserveAndAtTheirClientsShare) {
    // 8 MiB above the reserve: a client may hold an eighth of it, 1 MiB, for uploads that may need
    // more than the whole room.
    const std::uint64_t size = std::uint64_t{4} << 30;
    // Not const, as it is lowered later in the test; the probe reads it by reference, so a new
    // value takes effect at the next read_figures().
    std::uint64_t free = zd::DiskSpace::reserve_for(size) + (8 << 20);
    // The figures are read once: what is written meanwhile counts as taken from them.
    const auto read_figures = [&] {
        store.space().probe_with([&] { return std::optional<zd::DiskFigures>(zd::DiskFigures{size, free}); },
                                 std::chrono::hours(1));
    };
    read_figures();
    // 116 + 1048576 + 1000 = 1049692 bytes, which is 1116 over the 1 MiB share yet far below the 8
    // MiB of room. The refusal is thus about the share, not the disk.
    const std::string big = kPng + std::string((1 << 20) + 1000, 'z');
    const auto put_as = [&](const std::string& client, const std::string& bytes) {
        return run_sync(store.put(std::nullopt, source_of(chunked(bytes, 65536)), 1 << 30, client));
    };
    expect_api_error([&] { put_as("u:a", big); }, 507, std::string(zd::kShareSpent));
    EXPECT_TRUE(tmp_empty());
    // Fresh figures start the count again, so what the refused upload wrote no longer counts as
    // taken from the room.
    read_figures();
    // Within the share, and for another client while one holds its share.
    zd::DiskHold held = store.space().hold("u:a", 1 << 30);
    // Uses up the whole 1 MiB share of "u:a" without writing a file. That is why its 116-byte put
    // below is refused while "u:b" can store 921716 bytes.
    held.grow(1 << 20);
    EXPECT_TRUE(put_as("u:b", kPng + std::string(900 << 10, 'b')).created);
    expect_api_error([&] { put_as("u:a", kPng); }, 507, std::string(zd::kShareSpent));
    // The store's own writes have no share, only the reserve.
    EXPECT_TRUE(store.put_bytes_sync(big).created);

    // Below the reserve nothing grows, whoever writes it.
    free = zd::DiskSpace::reserve_for(size) - 1;
    read_figures();
    EXPECT_TRUE(store.space().full());
    expect_api_error([&] { put_as("u:c", kPng); }, 507, "no space left on the server's disk");
    expect_api_error([&] { store.put_bytes_sync(kJson); }, 507, "no space left on the server's disk");
    // The refused writes must have returned their holds, leaving just the 1 MiB kept by this test.
    EXPECT_EQ(store.space().held(), held.bytes());
    // Assigning an empty hold gives the 1 MiB back; tmp_empty() needs the held total to be zero.
    held = zd::DiskHold();
    EXPECT_TRUE(tmp_empty());
}

// The lambda turns the parameter into a readable suffix, so a test runs as
// Files/BlobStoreTest.<name>/Unnamed or /Named and one kind can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Files, BlobStoreTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Unnamed"; });

TEST(BlobStoreOpen, FailsWithIoWhenTheTreeCannotBeCreated) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so a regular file already
    // stands where open() needs a directory.
    std::ofstream(dir.path / "blobs") << "a file in the way";
    try {
        BlobStore::open(dir.path);
        FAIL() << "opened";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        // rfind with position 0 matches only at the start, making this a prefix check; the rest of
        // the detail depends on the system's error text.
        EXPECT_EQ(e.detail().rfind("io: ", 0), 0u) << e.detail();
    }
}

}  // namespace
