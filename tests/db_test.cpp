#include "db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdint>
#include <optional>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/poll.hpp"
#include "support/tempdb.hpp"
#include "support/wal_log.hpp"

namespace fs = std::filesystem;
using zd::ApiError;
using zd::Db;
using zd::Params;
using zd::Row;
using zd::Tx;

namespace {

class DbTest : public ::testing::Test {
protected:
    fs::path file(const char* name = "zd-revev.sqlite3") const { return dir_ / name; }
    Db open_with_table(const fs::path& dir = {}) {
        Db db = Db::open(dir.empty() ? file() : dir / "zd-revev.sqlite3");
        db.run_sync([](Tx& tx) { tx.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"); });
        return db;
    }
    static std::int64_t count(Db& db, const char* table = "t") {
        return zd::test::count(db, std::string("SELECT count(*) FROM ") + table);
    }

    zd::test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

// Runs `f`, which must throw an internal ApiError whose detail starts with `prefix`.
template <class F>
std::string expect_internal(F&& f, std::string_view prefix) {
    try {
        f();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::Internal);
        EXPECT_EQ(e.detail().substr(0, prefix.size()), prefix) << e.detail();
        return e.detail();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an ApiError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error; wanted " << prefix;
    return {};
}

template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

}  // namespace

TEST_F(DbTest, OpenConfiguresConnection) {
    Db db = Db::open(file());
    ASSERT_TRUE(fs::exists(file()));
    auto text = [&](const char* sql) {
        return db.run_sync([&](Tx& tx) { return *tx.row(sql, Params{}, [](const Row& r) { return r.text(0); }); });
    };
    auto num = [&](const char* sql) { return zd::test::count(db, sql); };
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(num("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(num("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(num("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(db.user_version(), 4);
}

// The write-ahead log is copied into the database file beside the units of work, with no further
// commit needed, and closing the database leaves no log behind and loses nothing.
TEST_F(DbTest, LargeCommitsReachTheDatabaseFileAndCloseLeavesNoLog) {
    constexpr std::size_t kRow = 12u << 20;
    {
        Db db = open_with_table();
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES (?1, 1)", Params{std::string(kRow, 'a')}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fs::file_size(file()) < kRow && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(fs::file_size(file()), kRow) << "the log was not copied into the database file";
        // Units go on as before.
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES ('b', 2)"); });
    }
    EXPECT_FALSE(fs::exists(file("zd-revev.sqlite3-wal")));
    Db again = Db::open(file());
    EXPECT_EQ(zd::test::count(again, "SELECT sum(length(name)) FROM t"), static_cast<std::int64_t>(kRow) + 1);
}

// The close at the end of the process copies the log into the database file and removes it
// while other copies of the handle are still held (tasks left behind at a stop); those copies
// then fail instead of reaching a closed connection. A unit still running holds the close back.
TEST_F(DbTest, CloseLeavesNoLogWhileCopiesAreHeld) {
    Db db = open_with_table();
    Db held = db;
    std::promise<void> started, release;
    auto released = release.get_future();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, db.run([&](Tx& tx) {
        tx.exec("INSERT INTO t (name) VALUES ('kept')");
        started.set_value();
        released.wait();
    }), boost::asio::use_future);
    std::thread runner([&io] { io.run(); });
    started.get_future().wait();
    EXPECT_FALSE(db.close(std::chrono::milliseconds(50)));
    release.set_value();
    runner.join();
    done.get();
    EXPECT_TRUE(fs::exists(file("zd-revev.sqlite3-wal")));

    EXPECT_TRUE(db.close(std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(file("zd-revev.sqlite3-wal")));
    expect_internal([&] { held.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('late')"); }); }, "db closed");
    EXPECT_TRUE(held.close(std::chrono::seconds(5))) << "closing again changes nothing";
    Db again = Db::open(file());
    EXPECT_EQ(count(again), 1);
}

namespace {
using zd::test::copies_held;
using zd::test::hold_copy;
using zd::test::kHardLogBound;
using zd::test::kLastLogBound;
using zd::test::kLogBound;
using zd::test::kUsualLogFile;
using zd::test::log_frames;
using zd::test::log_used;
using zd::test::memory_or_temp;

// Commits `n` rows of 6 000 bytes (two or three pages each), one transaction each, and returns
// the largest the log got between them.
std::uintmax_t commit_rows(Db& db, const fs::path& wal, int n, int first = 0) {
    std::uintmax_t largest = 0;
    for (int i = first; i < first + n; ++i) {
        db.run_sync([i](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {std::string(6000, 'x'), i}); });
        std::error_code ec;
        largest = std::max(largest, fs::file_size(wal, ec));
    }
    return largest;
}

// Rewrites the text of row 1 `n` times with 32 000 bytes (nine pages each), one transaction each,
// and returns the largest the log got between them: many frames, and a database that stays small.
std::uintmax_t rewrite_row(Db& db, const fs::path& wal, int n) {
    std::uintmax_t largest = 0;
    for (int i = 0; i < n; ++i) {
        db.run_sync([i](Tx& tx) {
            tx.exec("INSERT OR REPLACE INTO t (id, name, n) VALUES (1, ?1, ?2)", {std::string(32000, static_cast<char>('a' + i % 26)), i});
        });
        std::error_code ec;
        largest = std::max(largest, fs::file_size(wal, ec));
    }
    return largest;
}

// Each copy as slow as on a disk other programs keep syncing.
void slow_copy() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

// The log's file once the writer has cut it back after a start over, between its units: waits up
// to ten seconds for it to hold no more than the log or the usual bound's length, whichever is
// more; returns its length then.
std::uintmax_t log_file_once_cut(const fs::path& dir) {
    std::uintmax_t file = 0;
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        file = fs::file_size(dir / "zd-revev.sqlite3-wal", ec);
        if (file <= std::max(log_used(dir / "zd-revev.sqlite3-shm"), kUsualLogFile)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return file;
}

// A commit of 40 MB makes the log's file that long; once it is copied, small commits start the log
// over, and the writer cuts the file a little later. Whether the log started over.
bool start_over_beside_a_long_file(Db& db, const fs::path& shm) {
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (id, name, n) VALUES (2, ?1, 0)", {std::string(40u << 20, 'L')}); });
    for (int i = 0; i < 2000 && log_frames(shm) >= 1000; ++i) {
        db.run_sync([i](Tx& tx) { tx.exec("INSERT OR REPLACE INTO t (id, name, n) VALUES (1, 'x', ?1)", {i}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return log_frames(shm) < 1000;
}

// A connection of another process (the admin command), which commits a row longer than the
// length the writer cuts the log's file back to, when the writer is about to cut it.
std::atomic<sqlite3*> other_connection{nullptr};
std::atomic<int> other_commits{0};
void commit_on_the_other_connection() {
    sqlite3* other = other_connection.exchange(nullptr);
    if (!other) return;
    if (sqlite3_exec(other, "INSERT INTO t (id, name, n) VALUES (3, hex(zeroblob(12000000)), 0)", nullptr, nullptr,
                     nullptr) == SQLITE_OK)
        ++other_commits;
}
}  // namespace

// A stream of small commits, as one client's pushes one after another make, never lets the log
// grow past its usual bound while the copies keep up: once the log is that long, the committing
// connection copies it whole, so the next commit starts the log over instead of appending to it.
// The copies keep up in memory, whatever other programs do to the test's disk.
TEST_F(DbTest, TheLogStaysSmallBesideAStreamOfSmallCommits) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    // About 16 000 pages (over 110 MB of log) are written.
    const std::uintmax_t largest = commit_rows(db, where.path() / "zd-revev.sqlite3-wal", 8000);
    EXPECT_LE(largest, kLogBound) << "the log reached " << largest << " bytes";
    EXPECT_EQ(count(db), 8000);
}

// However slow the copy on the other thread, the log does not outrun it for good: the commits go
// on past the usual bound and past the hard one while it is under way, and
// the commit that reaches the last bound waits for it and copies the rest itself. Once copies are
// quick again the log is back to its usual size.
TEST_F(DbTest, TheLogStaysWithinItsBoundBesideACopyThatCannotKeepUp) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    copies_held = true;
    zd::detail::set_before_copy(&hold_copy);
    // About 110 000 frames, past the last bound.
    constexpr int kRewrites = 12000;
    std::atomic<int> made{0};
    std::uintmax_t largest = 0;
    std::thread committer([&] {
        for (int i = 0; i < kRewrites; i += 100, made += 100) largest = std::max(largest, rewrite_row(db, wal, 100));
    });
    // The copy is let go once the commits are all made or stand still (waiting for it).
    for (int seen = -1; made < kRewrites && made != seen;) {
        seen = made;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const int held_until = made;
    copies_held = false;
    committer.join();
    zd::detail::set_before_copy(nullptr);
    EXPECT_LT(held_until, kRewrites) << "no commit waited for the copy";
    EXPECT_GT(largest, kHardLogBound) << "the commits stopped at the hard bound";
    EXPECT_LE(largest, kLastLogBound) << "the log reached " << largest << " bytes";
    // Some rounds of the usual bound with quick copies: once the writer has cut the file between
    // its units, the log is back to its usual size.
    rewrite_row(db, wal, 2000);
    log_file_once_cut(where.path());
    const std::uintmax_t after = rewrite_row(db, wal, 2000);
    EXPECT_LE(after, kUsualLogFile) << "the log stayed at " << after << " bytes";
    EXPECT_EQ(zd::test::count(db, "SELECT n FROM t WHERE id = 1"), 1999);
}

// Copies slower than a quiet disk makes them let the commits go on past the usual bound while the
// other thread copies, within the hard bound; once they are quick again, so is the log's length.
TEST_F(DbTest, SlowCopiesLetTheLogGrowOnlyUntilTheyAreQuickAgain) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    zd::detail::set_before_copy(&slow_copy);
    // About 36 000 frames: nine rounds of the usual bound.
    const std::uintmax_t slow = rewrite_row(db, wal, 4000);
    zd::detail::set_before_copy(nullptr);
    EXPECT_GT(slow, kLogBound) << "the commits copied for themselves beside a busy disk";
    EXPECT_LE(slow, kHardLogBound) << "the log reached " << slow << " bytes";
    // The first copies after it are quick; a few rounds later, once the writer has cut the file
    // between its units, the log is back to its usual size.
    rewrite_row(db, wal, 2000);
    log_file_once_cut(where.path());
    const std::uintmax_t quick = rewrite_row(db, wal, 2000);
    EXPECT_LE(quick, kUsualLogFile) << "the log stayed at " << quick << " bytes";
}

// A log that starts over while the copies are slow is cut back all the same: written over, the old
// file's pages that the page cache dropped meanwhile would each be read back from the busy disk
// before a frame could be written on them.
TEST_F(DbTest, ALogStartedOverBesideABusyDiskIsCutBack) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    const fs::path shm = where.path() / "zd-revev.sqlite3-shm";
    zd::detail::set_before_copy(&slow_copy);
    // Rewrites until the log has grown past the bound where a copy's end hands the rest to a
    // commit and has started over there. On a loaded machine a copy may also catch up with the
    // slowed commits and start the log over earlier; the rewrites then go on into the next log.
    constexpr std::uint32_t kHandOver = 49152;
    std::uintmax_t largest = 0;
    std::uint32_t peak = 0;
    bool started_over = false;
    for (int made = 0; made < 40000 && !started_over; made += 100) {
        largest = std::max(largest, rewrite_row(db, wal, 100));
        const std::uint32_t frames = log_frames(shm);
        started_over = peak >= kHandOver && frames < peak;
        peak = std::max(peak, frames);
    }
    // The file holds the new log, or the usual bound's length when that is less, once the writer
    // has cut it between its units.
    const std::uintmax_t file = log_file_once_cut(where.path());
    const std::uintmax_t used = log_used(shm);
    zd::detail::set_before_copy(nullptr);
    ASSERT_TRUE(started_over) << "the log did not start over past the hand-over's bound (" << peak << " frames at most)";
    EXPECT_GE(largest, std::uintmax_t{kHandOver} * (4096 + 24)) << "the file stayed below the hand-over's bound";
    EXPECT_LE(file, std::max<std::uintmax_t>(used, kUsualLogFile)) << "the file stayed at " << file << " bytes";
}

// The writer cuts the log's file back after the log started over, between its units, but never
// below a commit that another process (the admin command) made since the writer's last one: the
// other commit stays whole, and the file holds the log's end.
TEST_F(DbTest, ACutOfTheLogsFileLeavesWholeACommitOfAnotherProcess) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path shm = where.path() / "zd-revev.sqlite3-shm";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((where.path() / "zd-revev.sqlite3").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    // Its own copies would copy its commit into the database file, where a cut no longer reaches it.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    other_commits = 0;
    other_connection = other;
    zd::detail::set_before_cut(&commit_on_the_other_connection);
    ASSERT_TRUE(start_over_beside_a_long_file(db, shm)) << "the log did not start over";
    for (int i = 0; i < 1000 && other_commits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zd::detail::set_before_cut(nullptr);
    other_connection = nullptr;
    ASSERT_EQ(other_commits, 1) << "the writer did not come to cut the log's file";
    // The other process's row is whole, and so is the database.
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 3"), 24000000);
    EXPECT_EQ(zd::test::count(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    sqlite3_close_v2(other);
    const std::uintmax_t file = log_file_once_cut(where.path());
    const std::uintmax_t used = log_used(shm);
    EXPECT_GE(used, std::uintmax_t{24000000}) << "the other process's commit is not in the log";
    EXPECT_LE(file, std::max<std::uintmax_t>(used, kUsualLogFile)) << "the file stayed at " << file << " bytes";
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 3"), 24000000);
}

// Copies held until `copies_held` is cleared; from copy number `hold_from` on (counting from 1), held
// again while `hold_next_copy` is set.
std::atomic<int> copies_begun{0};
std::atomic<int> hold_from{std::numeric_limits<int>::max()};
std::atomic<bool> hold_next_copy{false};
std::atomic<bool> holding_copy{false};
// Copies that have been let go and are copying (or have copied).
std::atomic<int> copies_let_go{0};
void held_copy_then_the_next() {
    const int n = ++copies_begun;
    hold_copy();
    if (n < hold_from) {
        ++copies_let_go;
        return;
    }
    holding_copy = true;
    while (hold_next_copy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holding_copy = false;
}

// Beside a busy disk the end of a copy past the hard bound hands the rest of the log to the next
// commit; when no commit comes, the other thread's next copy takes it. A commit made during that
// copy goes on: it neither waits for the copy nor copies again after it.
TEST_F(DbTest, ACommitGoesOnBesideTheCopyThatTookTheRestHandedOver) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    const fs::path shm = where.path() / "zd-revev.sqlite3-shm";
    copies_held = true;
    zd::detail::set_before_copy(&held_copy_then_the_next);
    // New rows, so that the held copy has many pages to copy once it goes.
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread committer([&] {
        for (int i = 0; !stop; ++i, ++made)
            db.run_sync([i](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {std::string(6000, 'x'), i}); });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (log_frames(shm) < 70000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint32_t reached = log_frames(shm);
    // The held copy goes, past the hard bound, and a few commits come while it copies; then none.
    hold_from = copies_begun + 1;
    hold_next_copy = true;
    const int let_go = copies_let_go;
    copies_held = false;
    // Counted from the moment the copy reads the log's length (right after it is let go): commits
    // made before would be copied with the rest.
    while (copies_let_go == let_go) std::this_thread::sleep_for(std::chrono::microseconds(50));
    for (const int seen = made; made < seen + 3;) std::this_thread::sleep_for(std::chrono::microseconds(200));
    stop = true;
    committer.join();
    for (int i = 0; i < 1000 && !holding_copy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool held = holding_copy;
    auto commit = std::async(std::launch::async, [&] {
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES ('last', 0)"); });
    });
    const bool went_on = commit.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    hold_next_copy = false;
    commit.get();
    zd::detail::set_before_copy(nullptr);
    hold_from = std::numeric_limits<int>::max();
    ASSERT_GE(reached, 70000u) << "the log did not pass the hard bound";
    ASSERT_TRUE(held) << "no copy took the rest";
    EXPECT_TRUE(went_on) << "the commit waited for the copy that took the rest";
    EXPECT_EQ(count(db), made + 1);
}

// Queues a unit known to be long that writes an 8 MiB row 4, noting how much of the log's old
// file lies ahead of its first frame when it starts.
std::future<void> queue_long_write(boost::asio::io_context& io, Db& db, const fs::path& dir,
                                   std::atomic<std::uintmax_t>& old_ahead) {
    return boost::asio::co_spawn(io, db.run([&old_ahead, dir](Tx& tx) {
        old_ahead = zd::test::old_file_ahead(dir / "zd-revev.sqlite3-shm", dir / "zd-revev.sqlite3-wal");
        tx.exec("INSERT INTO t (id, name, n) VALUES (4, ?1, 0)", {std::string(8u << 20, 'B')});
    }, true), boost::asio::use_future);
}

// A unit known to be long that comes just after the log started over waits to start until the
// writer has cut the log's file back to the log's end: written over the old file, its commit would
// wait for the disk to read back the pages that the page cache dropped.
TEST_F(DbTest, ALongUnitStartsOnceTheLogsFileIsCutBack) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path shm = where.path() / "zd-revev.sqlite3-shm";
    ASSERT_TRUE(start_over_beside_a_long_file(db, shm)) << "the log did not start over";
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::atomic<std::uintmax_t> old_ahead{0};
    auto long_unit = queue_long_write(io, db, where.path(), old_ahead);
    const bool ended = long_unit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    guard.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(ended) << "the long unit never started";
    long_unit.get();
    EXPECT_EQ(old_ahead.load(), 0u) << "the long unit wrote over " << old_ahead << " bytes of the old file";
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 4"), 8 << 20);
}

// Nor does a unit known to be long start the log over itself in a file longer than the usual
// bound's, which would write it over the old file's first pages: once a copy has covered such a
// log whole and no other commit comes, the writer starts the log over with an empty write and cuts
// the file before the long unit starts.
TEST_F(DbTest, ALongUnitLeavesTheStartOverOfALongFileToTheWriter) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    const fs::path shm = where.path() / "zd-revev.sqlite3-shm";
    const std::int64_t version = db.user_version();
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // A large commit, whose copy waits until a unit that writes nothing holds the writing thread:
    // the long unit queued behind that unit is then the first to write after the copy.
    copies_held = true;
    zd::detail::set_before_copy(&hold_copy);
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (id, name, n) VALUES (2, ?1, 0)", {std::string(40u << 20, 'L')}); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto holder = boost::asio::co_spawn(io, db.run([&](Tx&) {
        holding = true;
        released.wait();
    }), boost::asio::use_future);
    for (int i = 0; i < 1000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    copies_held = false;
    for (int i = 0; i < 1000 && zd::test::log_copied(shm) != log_frames(shm); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zd::detail::set_before_copy(nullptr);
    const bool whole = holding && zd::test::log_copied(shm) == log_frames(shm);
    const std::uintmax_t ahead = zd::test::old_file_ahead(shm, wal);
    std::atomic<std::uintmax_t> old_ahead{0};
    auto long_unit = queue_long_write(io, db, where.path(), old_ahead);
    release.set_value();
    const bool ended = long_unit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    guard.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(whole) << "the log was not copied whole while the writing thread was held";
    ASSERT_GT(ahead, kUsualLogFile);
    ASSERT_TRUE(ended) << "the long unit never started";
    holder.get();
    long_unit.get();
    EXPECT_EQ(old_ahead.load(), 0u) << "the long unit wrote over " << old_ahead << " bytes of the old file";
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 4"), 8 << 20);
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 2"), 40 << 20);
    EXPECT_EQ(db.user_version(), version);
}

// A large commit's copy holds up none of the small commits after it, however long it takes: they
// go on past the usual bound while it is under way.
TEST_F(DbTest, ALargeCommitsCopyHoldsUpNoSmallCommit) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    copies_held = true;
    zd::detail::set_before_copy(&hold_copy);
    // About 2 000 frames in one commit, copied on the other thread and held there.
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (id, name, n) VALUES (2, ?1, 0)", {std::string(8u << 20, 'L')}); });
    // About 27 000 frames after it, short of the hard bound.
    auto small = std::async(std::launch::async, [&] { return rewrite_row(db, wal, 3000); });
    const bool went_on = small.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    copies_held = false;
    const std::uintmax_t largest = small.get();
    zd::detail::set_before_copy(nullptr);
    ASSERT_TRUE(went_on) << "a small commit waited for the large commit's copy";
    EXPECT_GT(largest, kLogBound + (8u << 20)) << "the log did not go past the usual bound";
    EXPECT_EQ(zd::test::count(db, "SELECT length(name) FROM t WHERE id = 2"), 8 << 20);
}

// Large commits count in the log's bound: units known to be long (a restore, a large push) wait
// before they start while the log is at the hard bound and not wholly copied, so that however many
// of them come, the log holds at most the hard bound and one of them; small units go on beside the
// waiting ones. Once the copy covers the log, the waiting units start and the log starts over.
TEST_F(DbTest, LongUnitsWaitForRoomInTheLogWhileSmallOnesGoOn) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    copies_held = true;
    zd::detail::set_before_copy(&hold_copy);
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // Twelve units of 32 MiB (about 8 200 frames each): about 98 000 frames, past the hard bound.
    constexpr int kLong = 12;
    constexpr std::size_t kText = std::size_t{32} << 20;
    std::vector<std::future<void>> long_units;
    for (int i = 0; i < kLong; ++i)
        long_units.push_back(boost::asio::co_spawn(io, db.run([i](Tx& tx) {
            tx.exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {std::string(kText, static_cast<char>('a' + i)), i});
        }, true), boost::asio::use_future));
    // The log grows to the hard bound, where the long units wait: in the next seconds (a unit takes
    // a second at most here) no more is written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (log_frames(where.path() / "zd-revev.sqlite3-shm") < 65536 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(wal, ec);
    const auto written = std::count_if(long_units.begin(), long_units.end(), [](std::future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // A small unit queued behind the waiting ones goes on.
    auto small = boost::asio::co_spawn(io, db.run([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES ('small', -1)"); }),
                                       boost::asio::use_future);
    const bool small_went_on = small.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    copies_held = false;
    for (auto& f : long_units) f.get();
    small.get();
    guard.reset();
    runner.join();
    zd::detail::set_before_copy(nullptr);
    EXPECT_GE(size, kHardLogBound - kText) << "the long units waited before the hard bound";
    EXPECT_LE(size, kHardLogBound + kText + (kText >> 4)) << "the log reached " << size << " bytes";
    EXPECT_LT(written, kLong) << "no long unit waited";
    EXPECT_TRUE(small_went_on) << "a small unit waited behind the long ones";
    EXPECT_EQ(count(db), kLong + 1);
    EXPECT_EQ(zd::test::count(db, "SELECT count(DISTINCT n) FROM t WHERE length(name) = 33554432"), kLong);
    // The log started over after the copy: the last units were written from its start.
    EXPECT_LT(std::uintmax_t{log_frames(where.path() / "zd-revev.sqlite3-shm")} * (4096 + 24), size);
}

namespace {
std::atomic<int> copies_made{0};
// Each copy takes at least 5 ms, as a quiet disk's syncs make it, wherever the test's files are.
void count_copy() {
    ++copies_made;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace

// Each copy syncs the log and the database file. While units queue for the writer (many clients
// at once) copies start only every so many frames, not after every commit: a copy that reached
// the log's end as it began must not make the next commit ask for another.
//
// What is counted is when copies start, not how fast the disk is, so the database lives in memory
// where the machine has a memory file system and each copy is held for a disk's pace instead. On a
// disk that other programs keep busy a sync can take a quarter of a second: the commits then reach
// the log's bound while the copy waits for it, and the bound's commit rightly copies in its place
// (the test beside a copy that cannot keep up covers that). Copies taken as a commit asks, after
// every commit, come to over a hundred here.
TEST_F(DbTest, CopiesStayFewWhileUnitsWaitForTheWriter) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    copies_made = 0;
    zd::detail::set_before_copy(&count_copy);
    boost::asio::io_context io;
    // About 9 000 frames: two rounds of the log's bound, all queued at once, each unit taking a
    // little time as a request's work does, so that a copy is quick beside the commits.
    constexpr int kUnits = 3000;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kUnits; ++i)
        done.push_back(boost::asio::co_spawn(io, db.run([i](Tx& tx) {
            tx.exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {std::string(6000, 'x'), i});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }), boost::asio::use_future));
    io.run();
    for (auto& d : done) d.get();
    zd::detail::set_before_copy(nullptr);
    EXPECT_EQ(count(db), kUnits);
    // A round of the bound takes about ten copies: every 1 000 frames, then at halves of the
    // room left. Copies after every commit would be hundreds.
    EXPECT_LE(copies_made.load(), 40) << copies_made.load() << " copies";
    EXPECT_GE(copies_made.load(), 4) << copies_made.load() << " copies: the log was not copied on the other thread";
}

// Once the writes pause, the log is copied up to its last commit, so the next commit starts it
// over however far it was from the bound. Another connection's reader keeps every copy short of the
// log's end until the last commit, so that only a copy made once the writes paused can reach it;
// the pause lasts until one has (beside a disk that other programs keep syncing a copy takes
// seconds, and a commit made meanwhile would append to the log instead).
TEST_F(DbTest, APauseInTheWritesStartsTheLogOver) {
    Db db = open_with_table();
    const fs::path wal = file("zd-revev.sqlite3-wal");
    const fs::path shm = file("zd-revev.sqlite3-shm");
    for (int i = 0; log_frames(shm) < 900; ++i) {
        ASSERT_LT(i, 5000) << "the log never reached 900 frames";
        commit_rows(db, wal, 1, i);
    }
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    // Past the 1 000 frames at which copies begin, well short of the bound.
    for (int i = 5000; log_frames(shm) < 1100; ++i) {
        ASSERT_LT(i, 10000) << "the log never reached 1 100 frames";
        commit_rows(db, wal, 1, i);
    }
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(reader);
    commit_rows(db, wal, 1, 10000);
    const std::uint32_t frames = log_frames(shm);
    ASSERT_LT(zd::test::log_copied(shm), frames) << "a copy reached past the reader";
    EXPECT_TRUE(zd::test::eventually([&] { return zd::test::log_copied(shm) >= frames; }, std::chrono::seconds(60)))
        << "the log was not copied up to its last commit after the writes paused: " << zd::test::log_copied(shm)
        << " of " << frames << " frames";
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES ('after', 0)"); });
    EXPECT_LT(log_frames(shm), 100u) << "the log was not started over after the writes paused";
}

namespace {
// The page cache's count of a file's dirty pages (the cachestat call of Linux 6.5), or nothing
// where the kernel or the file system cannot tell.
std::optional<std::uint64_t> dirty_pages(const fs::path& path) {
#ifdef __NR_cachestat
    constexpr long kCachestat = __NR_cachestat;
#else
    // Older headers: the number is the same on every architecture but alpha.
    constexpr long kCachestat = 451;
#endif
    struct statfs fs_info {};
    if (::statfs(path.c_str(), &fs_info) != 0 || fs_info.f_type == TMPFS_MAGIC) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct {
        std::uint64_t off, len;
    } range{0, 0};
    struct {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat{};
    const long rc = ::syscall(kCachestat, fd, &range, &stat, 0);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    return stat.dirty;
}
}  // namespace

// The commits do not sync the log, and a copy's sync of all they left in the page cache is a
// burst for the disk that every process on the machine waits behind. So the log's new pages are
// handed to the disk as it grows, well before a copy is due.
TEST_F(DbTest, TheLogIsHandedToTheDiskAsItGrows) {
    Db db = open_with_table();
    const fs::path wal = file("zd-revev.sqlite3-wal");
    // A file written as the log is, never synced, shows what the page cache keeps unwritten here.
    const fs::path plain = file("plain");
    {
        std::ofstream out(plain, std::ios::binary);
        const std::string page(4096, 'p');
        for (int i = 0; i < 700; ++i) out << page;
    }
    const auto plain_dirty = dirty_pages(plain);
    if (!plain_dirty || *plain_dirty < 600)
        GTEST_SKIP() << "the page cache's dirty pages cannot be told apart here";
    // About 600 frames: past the 512 after which they are handed to the disk, short of a copy.
    commit_rows(db, wal, 150);
    // Within seconds, also on a disk busy with other writers.
    std::optional<std::uint64_t> dirty;
    for (int i = 0; i < 500; ++i) {
        dirty = dirty_pages(wal);
        if (!dirty || *dirty <= 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(dirty.has_value());
    if (dirty_pages(plain).value_or(0) < 600) GTEST_SKIP() << "the kernel wrote the pages out by itself meanwhile";
    EXPECT_LE(*dirty, 200u) << "the log's pages stayed in the page cache";
    EXPECT_EQ(count(db), 150);
}

// A reader's snapshot keeps the log's frames after it from being copied (a copy never waits for
// readers), so the log grows past its bound while the reader lasts; the commits go on meanwhile,
// and once it ends the log starts over and stays within its bound again. In memory, where the
// copies keep up: beside a busy disk the log may grow past its usual bound anyway.
TEST_F(DbTest, AReaderHoldsTheLogOnlyWhileItReads) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    const fs::path wal = where.path() / "zd-revev.sqlite3-wal";
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2((where.path() / "zd-revev.sqlite3").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    auto held = std::async(std::launch::async, [&] { return commit_rows(db, wal, 3000); });
    const bool went_on = held.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(reader);
    ASSERT_TRUE(went_on) << "the commits waited for the reader";
    const std::uintmax_t while_held = held.get();
    EXPECT_GT(while_held, kLogBound) << "the reader held nothing";
    // Over 10 000 more pages: a log that started over stays within the file it had.
    const std::uintmax_t after = commit_rows(db, wal, 4000, 3000);
    EXPECT_LE(after, while_held + 16 * (4096 + 24)) << "the log went on growing after the reader ended";
    EXPECT_EQ(count(db), 7000);
}

// A stream of short reads on other connections, as the reading connection makes beside requests
// that read (pieces of a large pull, the bearer checks), never keeps the log from starting over:
// SQLite starts it over at a commit only when no reader still reads it then, and beside such a
// stream one always did, so that the log grew round after round of copies. The commit that copies
// the rest waits a moment for those readers and has the log started over.
TEST_F(DbTest, TheLogStartsOverBesideAStreamOfShortReads) {
    zd::test::TempDir where(memory_or_temp());
    Db db = open_with_table(where.path());
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    auto reader = [&](int offset) {
        sqlite3* conn = nullptr;
        if (sqlite3_open_v2((where.path() / "zd-revev.sqlite3").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(offset));
        while (reading.load()) {
            if (sqlite3_exec(conn, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr) == SQLITE_OK) ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
            // The next request a moment later, as the reading connection's come.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        sqlite3_close_v2(conn);
    };
    // Two readers a millisecond apart: one of them is always reading.
    std::thread first(reader, 0), second(reader, 1000);
    const std::uintmax_t largest = commit_rows(db, where.path() / "zd-revev.sqlite3-wal", 8000);
    reading = false;
    first.join();
    second.join();
    EXPECT_GT(reads.load(), 100) << "the readers did not read beside the commits";
    // A reader that outlasts the moment now and then lets a round or two go by (their start overs
    // then wait for none, see the copier): the log stays within a few of its bounds. Without the
    // wait it never started over here and reached 94 to 117 MB.
    EXPECT_LE(largest, 4 * kLogBound) << "the log reached " << largest << " bytes";
    EXPECT_EQ(count(db), 8000);
}

namespace {
// The names in the test table, in the order they were written.
std::vector<std::string> names_in_t(Tx& tx) {
    return tx.rows("SELECT name FROM t ORDER BY id", Params{}, [](const Row& r) { return r.text(0); });
}
}  // namespace

// A read goes beside a unit that holds the writer: it is answered at once, sees what was
// committed before it and nothing of the unit still open, and cannot write.
TEST_F(DbTest, AReadIsAnsweredWhileALongUnitWrites) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('committed')"); });
    std::promise<void> started, release;
    auto released = release.get_future();
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    auto writing = boost::asio::co_spawn(io, db.run([&](Tx& tx) {
        tx.exec("INSERT INTO t (name) VALUES ('open')");
        started.set_value();
        released.wait();
    }), boost::asio::use_future);
    auto names = &names_in_t;
    std::thread runner([&io] { io.run(); });
    // Asked for once the unit has held the writer a while (a long unit), as a request arriving
    // meanwhile would.
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = boost::asio::co_spawn(io, db.read(names), boost::asio::use_future);
    auto refused = boost::asio::co_spawn(io, db.read([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('no')"); }),
                                         boost::asio::use_future);
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool refused_in_time = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    writing.wait();
    guard.reset();
    runner.join();
    writing.get();
    ASSERT_TRUE(answered) << "the read waited for the writing unit";
    EXPECT_EQ(read.get(), std::vector<std::string>{"committed"});
    ASSERT_TRUE(refused_in_time);
    expect_internal([&] { refused.get(); }, "db: ");
    // With the writer idle, a read sees everything committed.
    io.restart();
    EXPECT_EQ(block_on(io, db.read(names)), (std::vector<std::string>{"committed", "open"}));
    EXPECT_EQ(count(db), 2);
}

// A unit queued as long (a large body's push) sends reads beside it from the start: a read asked
// for as it begins, before it has run long, does not wait for it to end.
TEST_F(DbTest, AReadGoesBesideAUnitQueuedAsLongFromItsStart) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('committed')"); });
    std::promise<void> release;
    auto released = release.get_future();
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    auto writing = boost::asio::co_spawn(io, db.run([&](Tx& tx) {
        tx.exec("INSERT INTO t (name) VALUES ('large')");
        released.wait();
    }, true), boost::asio::use_future);
    auto names = &names_in_t;
    // Asked for right after the long unit is queued, by the same thread.
    auto asked = [&]() -> boost::asio::awaitable<std::vector<std::string>> { co_return co_await db.read(names); };
    auto read = boost::asio::co_spawn(io, asked(), boost::asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    writing.get();
    guard.reset();
    runner.join();
    ASSERT_TRUE(answered) << "the read waited for the long unit";
    EXPECT_EQ(read.get(), std::vector<std::string>{"committed"});
    EXPECT_EQ(count(db), 2);
    // Once it has ended, reads go to the writer again and see its row.
    io.restart();
    EXPECT_EQ(block_on(io, db.read(names)), (std::vector<std::string>{"committed", "large"}));
}

TEST_F(DbTest, OpenFailures) {
    expect_internal([&] { Db::open(std::string("bad\0name", 8)); }, "db: ");
    expect_internal([&] { Db::open(dir_ / "missing" / "x.sqlite3"); }, "db: ");
    // A file that is not a database.
    { std::ofstream(file("junk")) << std::string(4096, 'x'); }
    expect_internal([&] { Db::open(file("junk")); }, "db: ");
}

TEST_F(DbTest, CommitPersistsAndReturnsValue) {
    {
        Db db = open_with_table();
        auto id = db.run_sync([](Tx& tx) {
            EXPECT_EQ(tx.exec("INSERT INTO t (name, n) VALUES (?1, ?2)", {"a", 5}), 1u);
            return tx.last_insert_rowid();
        });
        EXPECT_EQ(id, 1);
    }
    Db again = Db::open(file());
    EXPECT_EQ(count(again), 1);
}

TEST_F(DbTest, ApiErrorRollsBackAndIsRethrownUnchanged) {
    Db db = open_with_table();
    try {
        db.run_sync([](Tx& tx) -> int {
            tx.exec("INSERT INTO t (name) VALUES (?1)", {"one"});
            tx.exec("INSERT INTO t (name) VALUES (?1)", {"two"});
            throw ApiError::conflict("name taken");
        });
        FAIL() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::Conflict);
        EXPECT_EQ(e.message(), "name taken");
    }
    EXPECT_EQ(count(db), 0);
    // The lock is not poisoned by an ordinary error.
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('x')"); });
    EXPECT_EQ(count(db), 1);
}

TEST_F(DbTest, ConstraintViolationIsDbErrorAndRollsBack) {
    Db db = Db::open(file());
    expect_internal(
        [&] {
            db.run_sync([](Tx& tx) {
                tx.exec("INSERT INTO teams (id, name, created_at) VALUES ('t1', 'T', 1)");
                // No such user: the foreign key refuses the row.
                tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'nobody', 'owner')");
            });
        },
        "db: ");
    EXPECT_EQ(count(db, "teams"), 0);
}

TEST_F(DbTest, FailedCommitRollsBack) {
    Db db = Db::open(file());
    db.run_sync([](Tx& tx) {
        tx.exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
        tx.exec("CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    });
    // A deferred foreign key is checked only by COMMIT.
    expect_internal([&] { db.run_sync([](Tx& tx) { tx.exec("INSERT INTO c (p) VALUES (42)"); }); }, "db: ");
    EXPECT_EQ(count(db, "c"), 0);
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO p (id) VALUES (42)"); });
}

TEST_F(DbTest, ExecCountsChangesAndRefusesRows) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) {
        for (int i = 0; i < 3; ++i) tx.exec("INSERT INTO t (name, n) VALUES ('x', ?1)", {i});
        EXPECT_EQ(tx.exec("UPDATE t SET n = n + 1 WHERE name = ?1", {"x"}), 3u);
        EXPECT_EQ(tx.exec("UPDATE t SET n = 0 WHERE name = ?1", {"nobody"}), 0u);
        // A statement that changes no rows itself does not report the previous one's count.
        EXPECT_EQ(tx.exec("CREATE TABLE other (a)"), 0u);
        EXPECT_EQ(tx.exec("DELETE FROM t WHERE n >= ?1", {2}), 2u);
    });
    expect_internal([&] { db.run_sync([](Tx& tx) { tx.exec("SELECT * FROM t"); }); }, "db: ");
    expect_internal([&] { db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('r') RETURNING id"); }); },
                    "db: ");
    expect_internal([&] { db.run_sync([](Tx& tx) { tx.exec("UPDATE nosuch SET a = 1"); }); }, "db: ");
    expect_internal([&] { db.run_sync([](Tx& tx) { tx.exec("DELETE FROM t; DELETE FROM other"); }); }, "db: ");
    EXPECT_EQ(count(db), 1);  // the refused statements changed nothing
}

TEST_F(DbTest, PositionalParameterCountMustMatch) {
    Db db = open_with_table();
    struct Case {
        const char* sql;
        Params params;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"INSERT INTO t (name, n) VALUES (?1, ?2)", {"a", 1}, true},
        {"INSERT INTO t (name, n) VALUES (?1, ?2)", {"a"}, false},
        {"INSERT INTO t (name, n) VALUES (?1, ?2)", {"a", 1, 2}, false},
        {"INSERT INTO t (name) VALUES ('a')", {1}, false},
        {"INSERT INTO t (name) VALUES ('a')", {}, true},
        {"INSERT INTO t (name, n) VALUES (?1, ?3)", {"a", 9, 3}, true},
        {"INSERT INTO t (name, n) VALUES (?1, ?3)", {"a", 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql + std::string(" with ") + std::to_string(c.params.size()));
        if (c.ok) {
            EXPECT_EQ(db.run_sync([&](Tx& tx) { return tx.exec(c.sql, c.params); }), 1u);
        } else {
            expect_internal([&] { db.run_sync([&](Tx& tx) { tx.exec(c.sql, c.params); }); }, "db: ");
        }
    }
    EXPECT_EQ(count(db), 3);
}

TEST_F(DbTest, ValuesRoundTrip) {
    Db db = open_with_table();
    std::optional<std::string> none;
    std::optional<std::int64_t> some = INT64_MIN;
    db.run_sync([&](Tx& tx) {
        tx.exec("INSERT INTO t (id, name, n) VALUES (?1, ?2, ?3)", {1, none, some});
        tx.exec("INSERT INTO t (id, name, n) VALUES (?1, ?2, ?3)", {2, std::string("nul\0in text", 11), true});
        tx.exec("INSERT INTO t (id, name, n) VALUES (?1, ?2, ?3)", {3, "héllo", false});
    });
    struct Out {
        std::optional<std::string> name;
        std::optional<std::int64_t> n;
        bool null_name;
    };
    auto rows = db.run_sync([](Tx& tx) {
        return tx.rows("SELECT name, n FROM t ORDER BY id", Params{},
                       [](const Row& r) { return Out{r.opt_text(0), r.opt_i64(1), r.is_null(0)}; });
    });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, std::nullopt);
    EXPECT_TRUE(rows[0].null_name);
    EXPECT_EQ(rows[0].n, INT64_MIN);
    EXPECT_EQ(rows[1].name, std::string("nul\0in text", 11));
    EXPECT_EQ(rows[1].n, 1);
    EXPECT_EQ(rows[2].name, "héllo");
    EXPECT_EQ(rows[2].n, 0);
    auto flags = db.run_sync([](Tx& tx) {
        return tx.rows("SELECT n FROM t WHERE id > 1 ORDER BY id", Params{}, [](const Row& r) { return r.boolean(0); });
    });
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    auto blob = db.run_sync([](Tx& tx) {
        return *tx.row("SELECT x'00ff41'", Params{}, [](const Row& r) { return r.bytes(0); });
    });
    EXPECT_EQ(blob, std::string("\0\xff" "A", 3));
}

TEST_F(DbTest, RowGivesNoneOrTheFirstRow) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) {
        for (const char* name : {"first", "second", "third"}) tx.exec("INSERT INTO t (name, n) VALUES (?1, 7)", {name});
    });
    auto name_of = [](const Row& r) { return r.text(0); };
    db.run_sync([&](Tx& tx) {
        EXPECT_EQ(tx.row("SELECT name FROM t WHERE n = ?1", {8}, name_of), std::nullopt);
        EXPECT_EQ(tx.row("SELECT name FROM t WHERE n = ?1 ORDER BY id", {7}, name_of), "first");
        EXPECT_EQ(tx.rows("SELECT name FROM t WHERE n = ?1 ORDER BY id", {7}, name_of),
                  (std::vector<std::string>{"first", "second", "third"}));
        EXPECT_TRUE(tx.rows("SELECT name FROM t WHERE n = ?1", {8}, name_of).empty());
    });
}

TEST_F(DbTest, NamedParameters) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) {
        EXPECT_EQ(tx.exec("INSERT INTO t (name, n) VALUES (:name, :n)", zd::NamedParams{{":n", 3}, {":name", "x"}}), 1u);
        tx.exec("INSERT INTO t (name, n) VALUES ('y', 4)");
        auto mine = tx.rows("SELECT name FROM t WHERE n >= :mine AND name <> :other ORDER BY id",
                            zd::NamedParams{{":mine", 3}, {":other", "y"}}, [](const Row& r) { return r.text(0); });
        EXPECT_EQ(mine, std::vector<std::string>{"x"});
        auto one = tx.row("SELECT n FROM t WHERE name = :mine", zd::NamedParams{{":mine", "y"}},
                          [](const Row& r) { return r.i64(0); });
        EXPECT_EQ(one, 4);
    });
    expect_internal(
        [&] {
            db.run_sync([](Tx& tx) {
                tx.row("SELECT n FROM t WHERE name = :mine", zd::NamedParams{{":yours", "y"}},
                       [](const Row& r) { return r.i64(0); });
            });
        },
        "db: ");
}

TEST_F(DbTest, TypeMismatchIsDbError) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name, n) VALUES ('text', 5)"); });
    using Reader = std::function<void(const Row&)>;
    const std::vector<std::pair<const char*, Reader>> cases = {
        {"text of integer", [](const Row& r) { r.text(1); }},
        {"i64 of text", [](const Row& r) { r.i64(0); }},
        {"i64 of null", [](const Row& r) { r.i64(2); }},
        {"text of null", [](const Row& r) { r.text(2); }},
        {"opt_text of integer", [](const Row& r) { r.opt_text(1); }},
        {"opt_i64 of text", [](const Row& r) { r.opt_i64(0); }},
        {"i64 of real", [](const Row& r) { r.i64(3); }},
        {"boolean of text", [](const Row& r) { r.boolean(0); }},
        {"bytes of integer", [](const Row& r) { r.bytes(1); }},
        {"column out of range", [](const Row& r) { r.text(4); }},
        {"negative column", [](const Row& r) { r.is_null(-1); }},
    };
    for (const auto& [what, read] : cases) {
        SCOPED_TRACE(what);
        expect_internal(
            [&] {
                db.run_sync([&](Tx& tx) {
                    tx.row("SELECT name, n, NULL, 1.5 FROM t", Params{}, [&](const Row& r) {
                        read(r);
                        return 0;
                    });
                });
            },
            "db: ");
    }
    // Mismatches are ordinary errors, not faults.
    EXPECT_EQ(count(db), 1);
}

TEST_F(DbTest, StatementCacheKeepsSixteenLeastRecentlyUsedOut) {
    Db db = open_with_table();
    auto sql = [](int i) { return "SELECT " + std::to_string(i) + " + ?1"; };
    auto eval = [&](Tx& tx, int i) {
        return *tx.row(sql(i), {1}, [](const Row& r) { return r.i64(0); });
    };
    db.run_sync([&](Tx& tx) {
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 20; ++i) EXPECT_EQ(eval(tx, i), i + 1);
    });
    EXPECT_EQ(db.cached_statements().size(), Db::kStatementCacheSize);

    db.run_sync([&](Tx& tx) {
        for (int i = 100; i < 116; ++i) eval(tx, i);
        eval(tx, 100);  // now the most recently used
        eval(tx, 116);  // the seventeenth evicts the least recently used: 101
    });
    auto cached = db.cached_statements();
    ASSERT_EQ(cached.size(), 16u);
    EXPECT_EQ(cached.front(), sql(116));
    EXPECT_EQ(cached[1], sql(100));
    std::set<std::string> set(cached.begin(), cached.end());
    EXPECT_FALSE(set.count(sql(101)));
    EXPECT_TRUE(set.count(sql(102)));
}

TEST_F(DbTest, NestedQueriesInsideAMapper) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) {
        for (int i = 1; i <= 3; ++i) tx.exec("INSERT INTO t (id, name, n) VALUES (?1, 'x', ?1)", {i});
    });
    const std::string outer = "SELECT id FROM t ORDER BY id";
    auto seen = db.run_sync([&](Tx& tx) {
        return tx.rows(outer, Params{}, [&](const Row& r) {
            auto id = r.i64(0);
            // The same text while the outer statement is still stepping, then enough other texts
            // to push every idle statement out of the cache.
            auto inner = tx.rows(outer, Params{}, [](const Row& x) { return x.i64(0); });
            EXPECT_EQ(inner.size(), 3u);
            for (int k = 0; k < 20; ++k)
                tx.row("SELECT " + std::to_string(k) + " * ?1", {id}, [](const Row& x) { return x.i64(0); });
            return id;
        });
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(DbTest, FaultPoisonsTheLock) {
    Db db = open_with_table();
    auto detail = expect_internal(
        [&] {
            db.run_sync([](Tx& tx) {
                tx.exec("INSERT INTO t (name) VALUES ('lost')");
                throw std::runtime_error("kaput");
            });
        },
        "join: ");
    EXPECT_EQ(detail, "join: kaput");
    auto poisoned = [](const std::string& d) { EXPECT_EQ(d, "db mutex poisoned"); };
    poisoned(expect_internal([&] { db.run_sync([](Tx&) {}); }, "db mutex poisoned"));
    poisoned(expect_internal([&] { db.size_bytes_sync(); }, "db mutex poisoned"));
    poisoned(expect_internal([&] { db.backup_to(file("copy.sqlite3")); }, "db mutex poisoned"));
    poisoned(expect_internal([&] { db.user_version(); }, "db mutex poisoned"));
    boost::asio::io_context io;
    poisoned(expect_internal([&] { block_on(io, db.run([](Tx&) { return 1; })); }, "db mutex poisoned"));
    // The faulting unit of work was rolled back.
    Db other = Db::open(file());
    EXPECT_EQ(count(other), 0);
}

TEST_F(DbTest, JsonAndFileErrorsRollBackWithoutPoisoning) {
    Db db = open_with_table();
    expect_internal(
        [&] {
            db.run_sync([](Tx& tx) {
                tx.exec("INSERT INTO t (name) VALUES ('a')");
                return nlohmann::json::parse("{not json");
            });
        },
        "json: ");
    expect_internal(
        [&] {
            db.run_sync([&](Tx& tx) {
                tx.exec("INSERT INTO t (name) VALUES ('b')");
                return fs::file_size(dir_ / "no-such-file");
            });
        },
        "io: ");
    EXPECT_EQ(count(db), 0);
}

TEST_F(DbTest, RunExecutesOnThePoolAndReturnsTheValue) {
    Db db = open_with_table();
    boost::asio::io_context io;
    auto caller = std::this_thread::get_id();
    auto [id, worker] = block_on(io, db.run([](Tx& tx) {
        tx.exec("INSERT INTO t (name) VALUES ('pool')");
        return std::make_pair(tx.last_insert_rowid(), std::this_thread::get_id());
    }));
    EXPECT_EQ(id, 1);
    EXPECT_NE(worker, caller);
    // A void unit of work, and an error crossing back into the coroutine.
    block_on(io, [&]() -> boost::asio::awaitable<int> {
        co_await db.run([](Tx& tx) { tx.exec("UPDATE t SET n = 1"); });
        co_return 0;
    }());
    try {
        block_on(io, db.run([](Tx&) -> int { throw ApiError::not_found(); }));
        FAIL() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::NotFound);
    }
    EXPECT_EQ(count(db), 1);
}

namespace {
// Counts live copies, so that a closure destroyed twice (or never) shows up as a wrong count.
struct Tracked {
    static inline std::atomic<int> live{0};
    std::string payload = std::string(64, 'p');  // on the heap: a double destruction also corrupts it
    Tracked() { ++live; }
    Tracked(const Tracked& o) : payload(o.payload) { ++live; }
    Tracked(Tracked&& o) noexcept : payload(std::move(o.payload)) { ++live; }
    ~Tracked() { --live; }
};
}  // namespace

TEST_F(DbTest, RunDestroysEachCaptureExactlyOnce) {
    Db db = open_with_table();
    boost::asio::io_context io;
    {
        Tracked t;
        auto value = block_on(io, [&]() -> boost::asio::awaitable<std::size_t> {
            std::size_t total = 0;
            auto read = [t](Tx& tx) { return t.payload.size(); };
            total += co_await db.run(std::move(read));
            auto write = [t](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES (?1)", {t.payload}); };
            co_await db.run(std::move(write));
            auto fail = [t](Tx&) -> std::size_t { throw ApiError::bad("no"); };
            try {
                co_await db.run(std::move(fail));
            } catch (const ApiError&) {
                total += 1;
            }
            co_await db.size_bytes();
            co_return total;
        }());
        EXPECT_EQ(value, 65u);
        // The pool may release its copy of a closure just after the caller resumed; wait for
        // that (bounded), then only `t` may be left. A leaked copy keeps the count above 1, a
        // double destruction drives it below.
        for (int i = 0; i < 2000 && Tracked::live.load() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(Tracked::live.load(), 1);
    }
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(count(db), 1);
}

TEST_F(DbTest, ConcurrentRunsSerialise) {
    Db db = Db::open(file());
    db.run_sync([](Tx& tx) {
        tx.exec("CREATE TABLE counter (n INTEGER NOT NULL)");
        tx.exec("INSERT INTO counter (n) VALUES (0)");
    });
    constexpr int kTasks = 16, kEach = 25;
    boost::asio::io_context io;
    std::atomic<int> done{0};
    for (int t = 0; t < kTasks; ++t) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    // Read, then write what was read plus one: lost updates show up as a short count.
                    co_await db.run([](Tx& tx) {
                        auto n = *tx.row("SELECT n FROM counter", Params{}, [](const Row& r) { return r.i64(0); });
                        std::this_thread::yield();
                        tx.exec("UPDATE counter SET n = ?1", {n + 1});
                    });
                }
                ++done;
            },
            boost::asio::detached);
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(zd::test::count(db, "SELECT n FROM counter"), kTasks * kEach);
}

TEST_F(DbTest, SizeIsPageCountTimesPageSize) {
    Db db = open_with_table();
    auto pragma = [&](const char* sql) { return zd::test::count(db, sql); };
    boost::asio::io_context io;
    auto before = block_on(io, db.size_bytes());
    EXPECT_EQ(before, pragma("PRAGMA page_count") * pragma("PRAGMA page_size"));
    EXPECT_EQ(db.size_bytes_sync(), before);
    db.run_sync([](Tx& tx) {
        for (int i = 0; i < 200; ++i) tx.exec("INSERT INTO t (name) VALUES (?1)", {std::string(2000, 'a' + i % 26)});
    });
    auto after = block_on(io, db.size_bytes());
    EXPECT_GT(after, before + 200 * 2000);
    EXPECT_EQ(after, pragma("PRAGMA page_count") * pragma("PRAGMA page_size"));
}

TEST_F(DbTest, BackupCopiesAndReplaces) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) {
        for (int i = 0; i < 500; ++i) tx.exec("INSERT INTO t (name) VALUES (?1)", {std::string(1000, 'b')});
    });
    // An existing database at the destination is replaced, not merged.
    {
        Db old = Db::open(file("copy.sqlite3"));
        old.run_sync([](Tx& tx) { tx.exec("CREATE TABLE stale (x)"); });
    }
    db.backup_to(file("copy.sqlite3"));
    Db copy = Db::open(file("copy.sqlite3"));
    EXPECT_EQ(count(copy), 500);
    EXPECT_EQ(zd::test::count(copy, "SELECT count(*) FROM sqlite_master WHERE name = 'stale'"), 0);
    // The source is still usable afterwards.
    EXPECT_EQ(count(db), 500);
}

TEST_F(DbTest, BackupIntoMissingDirectoryFails) {
    Db db = open_with_table();
    expect_internal([&] { db.backup_to(dir_ / "missing" / "copy.sqlite3"); }, "db: ");
    // The lock was released.
    EXPECT_EQ(count(db), 0);
}

TEST_F(DbTest, BackupIntoALockedFileFailsAtOnce) {
    Db db = open_with_table();
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES ('x')"); });
    {
        Db other = Db::open(file("copy.sqlite3"));
    }
    // Another connection holds the destination's write lock: no retry, the copy ends with busy.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file("copy.sqlite3").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto started = std::chrono::steady_clock::now();
    auto detail = expect_internal([&] { db.backup_to(file("copy.sqlite3")); }, "db: ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_NE(detail.find("locked"), std::string::npos) << detail;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The lock of the source was released and a second attempt succeeds.
    EXPECT_EQ(count(db), 1);
    db.backup_to(file("copy.sqlite3"));
    Db copy = Db::open(file("copy.sqlite3"));
    EXPECT_EQ(count(copy), 1);
}

TEST(Clock, NowIsCurrentMilliseconds) {
    using namespace std::chrono;
    auto lo = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto now = zd::db::now_ms();
    auto hi = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, lo);
    EXPECT_LE(now, hi);
    EXPECT_GT(now, 1'600'000'000'000);  // after September 2020
}

TEST(Clock, EpochConversion) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(zd::db::epoch_ms(epoch), 0);
    EXPECT_EQ(zd::db::epoch_ms(epoch - seconds(1)), 0);
    EXPECT_EQ(zd::db::epoch_ms(epoch - nanoseconds(1)), 0);
    EXPECT_EQ(zd::db::epoch_ms(epoch + milliseconds(1500) + microseconds(999)), 1500);
    EXPECT_EQ(zd::db::epoch_ms(system_clock::time_point::max()),
              duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count());
}

TEST(Clock, AddSecondsSaturates) {
    struct Case {
        std::int64_t base, seconds, want;
    };
    const Case cases[] = {
        {1000, 900, 901'000},
        {1000, -1, 0},
        {0, 0, 0},
        {INT64_MAX - 999, 1, INT64_MAX},
        {INT64_MAX - 1000, 1, INT64_MAX},
        {INT64_MAX - 1001, 1, INT64_MAX - 1},
        {1'700'000'000'000, INT64_MAX, INT64_MAX},
        {1'700'000'000'000, INT64_MAX / 1000 + 1, INT64_MAX},
        {INT64_MAX, INT64_MAX, INT64_MAX},
        {0, INT64_MIN, INT64_MIN},
        {-1'000, INT64_MIN / 1000, INT64_MIN},
        {INT64_MIN, -1, INT64_MIN},
        // A product beyond the range that the base brings back into it.
        {INT64_MIN, INT64_MAX / 1000 + 1, 192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.seconds) + " s");
        EXPECT_EQ(zd::db::add_seconds_ms(c.base, c.seconds), c.want);
    }
}
