// The database's room on the disk: which writes go on for the free space and what the database
// needs beyond it (the growth of its file when the write-ahead log is copied back, the room its
// log's file has), that need measured on a real log, and a copy that failed for want of room
// tried again by itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db.hpp"
#include "db_room.hpp"
#include "disk_space.hpp"
#include "support/file_limit.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/slow_sync.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
constexpr std::uint64_t kMiB = 1 << 20;

TEST(DiskSpace, WhichDatabaseWritesGoOnFollowsTheFreeSpaceBeyondWhatTheCopyBackNeeds) {
    // A 4 GiB file system: a reserve of 256 MiB and a floor of 32 MiB; a 64 MiB one: 16 and 2.
    constexpr std::uint64_t kBig = std::uint64_t{4} << 30, kSmall = 64 * kMiB;
    struct Case {
        const char* what;
        std::uint64_t size, free, copy_back, log_room;
        DbWrites want;
    };
    const Case cases[] = {
        {"plenty", kBig, kBig / 2, 0, 0, DbWrites::All},
        {"the reserve whole", kBig, 256 * kMiB, 0, 0, DbWrites::All},
        {"a byte below the reserve", kBig, 256 * kMiB - 1, 0, 0, DbWrites::Small},
        {"the log's own room makes up for it", kBig, 256 * kMiB - 1, 0, 1, DbWrites::All},
        {"the copy back counts", kBig, 356 * kMiB, 101 * kMiB, 0, DbWrites::Small},
        {"the copy back fits beside the reserve", kBig, 356 * kMiB, 100 * kMiB, 0, DbWrites::All},
        {"a large log's room, the floor kept", kBig, 40 * kMiB, 0, kBig, DbWrites::All},
        {"a large log's room, below the floor", kBig, 32 * kMiB - 1, 0, kBig, DbWrites::Small},
        {"half the floor", kBig, 16 * kMiB, 0, 0, DbWrites::Small},
        {"below half the floor", kBig, 16 * kMiB - 1, 0, kBig, DbWrites::None},
        {"the copy back leaves too little", kBig, 100 * kMiB, 90 * kMiB, kBig, DbWrites::None},
        {"the copy back does not fit", kBig, 50 * kMiB, 60 * kMiB, kBig, DbWrites::None},
        {"a small disk below its reserve", kSmall, 15 * kMiB, 0, 0, DbWrites::Small},
        {"a small disk at half its floor", kSmall, kMiB, 0, 0, DbWrites::Small},
        {"a small disk below half its floor", kSmall, kMiB - 1, 0, 0, DbWrites::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiskSpace::writes_for(c.size, c.free, DatabaseNeed{c.copy_back, c.log_room}), c.want) << c.what;
}

TEST(DiskSpace, TransfersLeaveTheCopyBackItsRoom) {
    auto space = DiskSpace::of("/");
    const std::uint64_t size = std::uint64_t{4} << 30, reserve = DiskSpace::reserve_for(size);
    space->probe_with([&] { return std::optional<DiskFigures>(DiskFigures{size, reserve + 100 * kMiB}); }, 0s);
    DiskHold upload = space->hold("", 0);
    EXPECT_NO_THROW(upload.take_ahead(60 * kMiB));
    upload = space->hold("", 0);
    // The log holds 50 MiB of pages the database file has not got yet: 50 MiB of room are left.
    EXPECT_EQ(space->database(DatabaseNeed{50 * kMiB, 0}).writes, DbWrites::All);
    EXPECT_THROW(upload.take_ahead(60 * kMiB), DiskRefused);
    EXPECT_NO_THROW(upload.take_ahead(40 * kMiB));
    EXPECT_FALSE(space->full());
    EXPECT_EQ(space->database(DatabaseNeed{101 * kMiB, 0}).writes, DbWrites::Small);
    EXPECT_TRUE(space->full()) << "below the reserve once the copy back is counted";
}

TEST(DiskSpace, TheDatabaseFileMayGrowByHalfOfWhatTheCopyBackLeavesAboveHalfTheFloor) {
    // A 64 MiB file system: a floor of 2 MiB, half of it kept.
    constexpr std::uint64_t kSize = 64 * kMiB;
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        // free, copy back, growth
        {21 * kMiB, 0, 10 * kMiB},
        {21 * kMiB, 10 * kMiB, 5 * kMiB},
        {kMiB, 0, 0},
        {11 * kMiB, 10 * kMiB, 0},
        {5 * kMiB, 10 * kMiB, 0},
    };
    for (const auto& [free, copy_back, growth] : cases)
        EXPECT_EQ(DiskSpace::growth_for(kSize, free, DatabaseNeed{copy_back, 0}), growth) << free << " " << copy_back;
}

// ---------------------------------------------------------------------------------------------
// The need, measured on a real log

struct RawDb {
    test::TempDir tmp;
    fs::path file = tmp.path() / "m.sqlite3";
    sqlite3* conn = nullptr;

    RawDb() {
        EXPECT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
        exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
             "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'small');"
             "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    ~RawDb() { sqlite3_close(conn); }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    // Measured as the writing connection does: inside a write transaction.
    DatabaseNeed need(const std::optional<detail::LogState>& log = std::nullopt) {
        exec("BEGIN IMMEDIATE");
        const DatabaseNeed n = detail::DbRoom::measure(conn, log);
        exec("ROLLBACK");
        return n;
    }
    std::uint64_t log_bytes() const { return fs::file_size(file.string() + "-wal"); }
};

TEST(DbRoom, TheCopyBackCountsThePagesTheLogAddsToTheFileNotItsFrames) {
    RawDb db;
    EXPECT_EQ(db.need().copy_back, 0u);
    // A megabyte in one row: that many new pages, which the file gets when the log is copied back.
    db.exec("INSERT INTO t VALUES (2, printf('%.*c', 1048576, 'x'))");
    const std::uint64_t grown = db.need().copy_back;
    EXPECT_GE(grown, kMiB);
    EXPECT_LE(grown, kMiB + 64 * 1024);
    // Hundreds of frames that write the same page again add nothing to the file.
    const std::uint64_t before = db.log_bytes();
    for (int i = 0; i < 300; ++i) db.exec("UPDATE t SET v = 'small " + std::to_string(i) + "' WHERE id = 1");
    EXPECT_GE(db.log_bytes() - before, 300u * (4096 + 24));
    EXPECT_EQ(db.need().copy_back, grown);

    // The log's room: what lies after its last frame, the whole file once it is copied back whole
    // (the next commit writes it again from its start), none while its length is unknown.
    const std::uint64_t log = db.log_bytes();
    const std::int64_t frames = static_cast<std::int64_t>((log - 32) / (4096 + 24));
    EXPECT_EQ(db.need(detail::LogState{frames, false}).log_room, 0u);
    EXPECT_EQ(db.need(detail::LogState{frames - 10, false}).log_room, 10u * (4096 + 24));
    EXPECT_EQ(db.need(detail::LogState{frames, true}).log_room, log);
    EXPECT_EQ(db.need().log_room, 0u);

    db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_EQ(db.need().copy_back, 0u) << "copied back, the file has every page";
}

// Runs `work` as a unit of Db::run and returns the status of the ApiError it ended with (0: none).
template <class F>
int run_unit(Db& db, F work, DiskUse use = DiskUse::Data) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, use == DiskUse::Small ? db.run_small(std::move(work)) : db.run(std::move(work)),
                                      boost::asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const ApiError& e) {
        return e.status();
    }
    return 0;
}

// A single commit larger than the disk can take beside the copy back of the log fails (507) and
// leaves nothing, however much room the reserve had before it: its pages would have filled the
// disk before the log could be copied back. Smaller ones go on.
TEST(DbRoom, ACommitLargerThanTheRoomLeftIsRefusedBeforeItFillsTheDisk) {
    test::TempDir dir;
    Db db = Db::open(dir.path() / "zd-revev.sqlite3");
    db.run_sync([](Tx& tx) { tx.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"); });
    // A 64 MiB file system with 20 MiB free: above its reserve of 16 MiB, room for about 9 MiB
    // more pages.
    auto space = DiskSpace::of(dir.path());
    space->probe_with([] { return std::optional<DiskFigures>(DiskFigures{64 * kMiB, 20 * kMiB}); }, 0s);
    db.keep_room(space);
    const auto insert = [](std::size_t bytes) {
        return [bytes](Tx& tx) { tx.exec("INSERT INTO t (v) VALUES (?1)", Params{std::string(bytes, 'v')}); };
    };
    EXPECT_EQ(run_unit(db, insert(12 * kMiB)), 507);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 0);
    EXPECT_EQ(run_unit(db, insert(4 * kMiB)), 0);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 1);
}

// A log that starts over keeps its file's length (up to its cut-back length); once writes are
// refused for want of room, the first refusal has the log copied and its file cut, which gives
// that room back. The cut needs a moment with no unit under way: the refused unit itself is one,
// so a refusal whose unit lasts a while after it (here 300 ms) must still see the file cut.
// A database whose log holds six rows of a MiB, on a 4 GiB file system with half its reserve free:
// small writes only.
struct LogBelowReserve {
    test::TempDir dir;
    fs::path file = dir.path() / "zd-revev.sqlite3";
    fs::path log = file.string() + "-wal";
    Db db = Db::open(file);
    std::shared_ptr<DiskSpace> space = DiskSpace::of(dir.path());

    LogBelowReserve() {
        db.run_sync([](Tx& tx) { tx.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"); });
        for (int i = 0; i < 6; ++i)
            db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (v) VALUES (?1)", Params{std::string(kMiB, 'r')}); });
        const std::uint64_t size = std::uint64_t{4} << 30;
        space->probe_with([size] { return std::optional<DiskFigures>(DiskFigures{size, DiskSpace::reserve_for(size) / 2}); },
                          0s);
        db.keep_room(space);
    }
};

TEST(DbRoom, ARefusedWriteHasTheLogsFileGiveItsRoomBack) {
    for (const auto held : {0ms, 300ms}) {
        SCOPED_TRACE(held.count());
        LogBelowReserve t;
        Db& db = t.db;
        const fs::path& log = t.log;
        ASSERT_GE(fs::file_size(log), 6 * kMiB);
        EXPECT_EQ(run_unit(db,
                           [held](Tx& tx) {
                               try {
                                   tx.exec("INSERT INTO t (v) VALUES ('refused')");
                               } catch (const ApiError&) {
                                   std::this_thread::sleep_for(held);
                                   throw;
                               }
                           }),
                  507);
        EXPECT_TRUE(eventually([&] { return fs::file_size(log) == 0; }, 10s)) << fs::file_size(log) << " bytes of log left";
        EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 6);
    }
}

// The copy that gives room back never holds the writers' lock: beside a busy disk its syncs take
// seconds, and a unit that waited for that lock would wait as long, or fail after the lock's
// time-out with "database is locked". Here every sync of the database file takes two seconds
// while room is wanted back: units go on at once meanwhile, and the log's file is cut to nothing
// once the copy is done.
TEST(DbRoom, TheCopyThatGivesRoomBackHoldsNoUnitUp) {
    test::SlowSyncs slow;
    LogBelowReserve t;
    Db& db = t.db;
    const fs::path& log = t.log;
    ASSERT_GE(fs::file_size(log), 6 * kMiB);
    slow.set(2000ms);
    const int slowed = slow.slowed();
    EXPECT_EQ(run_unit(db, [](Tx& tx) { tx.exec("INSERT INTO t (v) VALUES ('refused')"); }), 507);
    // The copy asked for is in its sync of the database file.
    ASSERT_TRUE(eventually([&] { return slow.slowed() > slowed; }, 10s)) << "no copy was made";
    for (int i = 0; i < 3; ++i) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(run_unit(db, [](Tx& tx) { tx.exec("INSERT INTO t (v) VALUES ('small')"); }, DiskUse::Small), 0);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, 1500ms) << "a unit waited "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms beside the copy";
    }
    slow.set(0ms);
    EXPECT_TRUE(eventually([&] { return fs::file_size(log) == 0; }, 20s)) << fs::file_size(log) << " bytes of log left";
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 9);
}

// ---------------------------------------------------------------------------------------------
// A failed copy tried again

std::atomic<bool> copies_held{false};
std::atomic<int> copies_tried{0};
void count_and_hold_copy() {
    ++copies_tried;
    while (copies_held.load()) std::this_thread::sleep_for(1ms);
}

// A copy of the log that failed for want of room (here: the database file may not grow) is tried
// again by itself, a while later, with no commit to ask for it: once writes are refused for want
// of room, the log no longer grows, and only a copy gives the room back.
TEST(DbRoom, ACopyThatFailedForWantOfRoomIsTriedAgainWithoutAnotherCommit) {
    test::TempDir dir;
    const fs::path file = dir.path() / "zd-revev.sqlite3";
    Db db = Db::open(file);
    db.run_sync([](Tx& tx) { tx.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"); });
    copies_tried = 0;
    copies_held = true;
    detail::set_before_copy(&count_and_hold_copy);
    // Six megabytes of new rows: the other thread is asked for a copy, which waits.
    for (int i = 0; i < 6; ++i)
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (v) VALUES (?1)", Params{std::string(kMiB, 'r')}); });
    ASSERT_TRUE(eventually([] { return copies_tried.load() >= 1; }, 10s)) << "no copy was asked for";
    const std::uint64_t before = fs::file_size(file);
    const std::int64_t pages = db.run_sync([](Tx& tx) {
        return *tx.row("PRAGMA page_count", Params{}, [](const Row& r) { return r.i64(0); });
    });
    {
        // The database file may not grow: the copy fails, and so does the one tried after it.
        test::FileSizeLimit full(before);
        copies_held = false;
        ASSERT_TRUE(eventually([] { return copies_tried.load() >= 2; }, 20s)) << "the failed copy was not tried again";
        const int tried = copies_tried.load();
        std::this_thread::sleep_for(1500ms);
        EXPECT_LE(copies_tried.load(), tried + 1) << "tried again without waiting";
        EXPECT_EQ(fs::file_size(file), before);
    }
    // Room again: a later try copies the log back, still without a commit.
    EXPECT_TRUE(eventually([&] { return fs::file_size(file) == static_cast<std::uint64_t>(pages) * 4096; }, 30s))
        << fs::file_size(file) << " bytes of " << pages << " pages";
    detail::set_before_copy(nullptr);
}

}  // namespace
}  // namespace zd
