// Account deletion in short transactions, through the real server: other requests are answered
// while a deleted account's histories are removed, and a deletion stopped after its first
// transaction leaves nothing reachable and is finished at the next start.
#include "routes/account_data.hpp"
#include "routes/account_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"
#include "support/wal_log.hpp"

namespace zd {
namespace {

using json = nlohmann::json;
using test::bearer;
using test::bearer_json;
using test::HttpResponse;
using test::RawConn;
using test::TestServer;

constexpr const char* kPassword = "correct horse battery";

test::ServerOptions options(const std::string& toml, const std::string& data_dir = {}) {
    test::ServerOptions o;
    o.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}};
    if (!data_dir.empty()) o.env.emplace_back("ZD_REVEV_DATA_DIR", data_dir);
    o.config_toml = toml;
    return o;
}

struct Account {
    std::string id;
    std::string token;
    std::string team;
};

Account sign_up(const TestServer& srv, const std::string& name) {
    auto r = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                         json({{"username", name}, {"password", kPassword}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const auto b = json::parse(r.body);
    Account a{b["user"]["id"], b["access_token"], ""};
    auto teams = srv.get("/api/teams", bearer(a.token));
    EXPECT_EQ(teams.status, 200) << teams.body;
    a.team = json::parse(teams.body).at(0)["id"];
    return a;
}

// A project of the account's own team with `pushes` revisions and a version: its id.
std::string project(const TestServer& srv, const Account& a, const std::string& name, int pushes) {
    auto r = srv.request("POST", "/api/teams/" + a.team + "/projects", bearer_json(a.token),
                         json({{"name", name}, {"snapshot", json::object()}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string pid = json::parse(r.body)["id"];
    for (int i = 0; i < pushes; ++i) {
        json ops = json::array({{{"op", "set"}, {"path", {"k" + std::to_string(i)}}, {"value", std::string(200, 'x')}}});
        auto p = srv.request("POST", "/api/projects/" + pid + "/ops", bearer_json(a.token),
                             json({{"client_id", "c1"}, {"base_rev", i}, {"ops", ops}}).dump());
        EXPECT_EQ(p.status, 200) << p.body;
    }
    auto v = srv.request("POST", "/api/projects/" + pid + "/versions", bearer_json(a.token), json({{"label", "v"}}).dump());
    EXPECT_EQ(v.status, 201) << v.body;
    return pid;
}

// Answered once every row is removed: on a busy machine with a disk that others sync to, thousands
// of transactions take longer than the 10 s a request is usually given.
HttpResponse delete_me(const TestServer& srv, const Account& a, const std::string& name) {
    const std::string body = json({{"password", kPassword}, {"confirm_username", name}}).dump();
    RawConn c(srv.port());
    c.send("DELETE /api/me HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " + a.token +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return test::parse_response(c.read_all(std::chrono::seconds(120)));
}

// The rows a team's projects still hold, all kinds together.
std::int64_t rows_of_team(Db& db, const std::string& team) {
    return test::count(db,
                       "SELECT (SELECT COUNT(*) FROM revisions r JOIN projects p ON p.id = r.project_id WHERE p.team_id = ?1)"
                       " + (SELECT COUNT(*) FROM snapshots s JOIN projects p ON p.id = s.project_id WHERE p.team_id = ?1)"
                       " + (SELECT COUNT(*) FROM versions v JOIN projects p ON p.id = v.project_id WHERE p.team_id = ?1)"
                       " + (SELECT COUNT(*) FROM projects WHERE team_id = ?1) + (SELECT COUNT(*) FROM teams WHERE id = ?1)",
                       {team});
}

// Many revisions, removed one row per transaction: another account's requests are answered one
// after another while the deletion runs, which a single transaction would hold them behind.
TEST(AccountSweep, OtherRequestsAreAnsweredWhileADeletionRuns) {
    TestServer srv(options("delete_batch_bytes = 1\n"));
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
    const Account gone = sign_up(srv, "gone");
    const Account other = sign_up(srv, "other");
    const std::string kept = project(srv, other, "Kept", 3);
    for (int p = 0; p < 2; ++p) {
        const std::string pid = project(srv, gone, "Large " + std::to_string(p), 2);
        // Further revisions arranged directly: thousands of pushes would make the test slow.
        db.run_sync([&](Tx& tx) {
            for (int rev = 3; rev <= 1500; ++rev)
                tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, 'c1', ?3, 1, '[]')",
                        Params{pid, rev, gone.id});
        });
    }
    ASSERT_GT(rows_of_team(db, gone.team), 3000);

    std::atomic<bool> answered{false};
    std::atomic<int> inside{0};
    std::atomic<int> failed{0};
    std::thread poller([&] {
        // Requests sent after the deletion started and answered before it was: bounded in count.
        for (int i = 0; i < 100000 && !answered.load(); ++i) {
            auto r = srv.get("/api/me", bearer(other.token));
            if (r.status != 200) ++failed;
            else if (!answered.load()) ++inside;
        }
    });
    HttpResponse r;
    try {
        r = delete_me(srv, gone, "gone");
    } catch (const std::exception& e) {
        answered = true;
        poller.join();
        FAIL() << "the deletion got no answer: " << e.what();
    }
    answered = true;
    poller.join();
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(inside.load(), 3);

    // Complete once answered; the other account's project is untouched.
    EXPECT_EQ(rows_of_team(db, gone.team), 0);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM revisions WHERE project_id = ?1", {kept}), 3);
    EXPECT_EQ(srv.get("/api/projects/" + kept, bearer(other.token)).status, 200);
}

// A stop right after the first transaction: the account, its team and its projects are out of
// reach, their rows still stored; the next start removes them before it takes requests, and
// leaves every team with members alone.
TEST(AccountSweep, ADeletionCutShortIsFinishedAtTheNextStart) {
    test::TempDir dir;
    const std::string data = (dir.path() / "data").string();
    Account gone;
    Account other;
    std::string pid;
    std::string kept;
    {
        TestServer srv(options("", data));
        gone = sign_up(srv, "gone");
        other = sign_up(srv, "other");
        pid = project(srv, gone, "Cut", 5);
        kept = project(srv, other, "Kept", 2);
        EXPECT_EQ(srv.stop(), 0);
    }
    {
        Db db = Db::open(std::filesystem::path(data) / "zd-revev.sqlite3");
        const routes::account::DeletedAccount first =
            db.run_sync([&](Tx& tx) { return routes::account::delete_account_tx(tx, gone.id, gone.id, ""); });
        EXPECT_EQ(first.team_ids, std::vector<std::string>{gone.team});
        EXPECT_EQ(first.project_ids, std::vector<std::string>{pid});
        // Out of reach: no member, the project deleted, the account a tombstone; the rows remain.
        EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM members WHERE team_id = ?1", {gone.team}), 0);
        EXPECT_EQ(test::count(db, "SELECT deleted FROM projects WHERE id = ?1", {pid}), 1);
        EXPECT_EQ(test::count(db, "SELECT deleted_at IS NOT NULL FROM users WHERE id = ?1", {gone.id}), 1);
        EXPECT_GT(test::count(db, "SELECT COUNT(*) FROM revisions WHERE project_id = ?1", {pid}), 0);
        EXPECT_EQ(db.run_sync([](Tx& tx) { return routes::account::teams_to_sweep(tx); }),
                  std::vector<std::string>{gone.team});
    }
    TestServer srv(options("", data));
    EXPECT_EQ(srv.get("/api/projects/" + pid, bearer(gone.token)).status, 401);
    EXPECT_EQ(srv.get("/api/projects/" + kept, bearer(other.token)).status, 200);
    Db db = Db::open(std::filesystem::path(data) / "zd-revev.sqlite3");
    EXPECT_EQ(rows_of_team(db, gone.team), 0);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM revisions WHERE project_id = ?1", {kept}), 2);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM teams WHERE id = ?1", {other.team}), 1);
    EXPECT_TRUE(db.run_sync([](Tx& tx) { return routes::account::teams_to_sweep(tx); }).empty());
}

// A deleted account's team: a deleted project with six revisions of 1000 bytes, a snapshot and
// a version.
void arrange_team(Db& db) {
    test::add_user(db, "u1", "anna", "Anna");
    db.run_sync([](Tx& tx) {
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('t1', 'T', 1, 1)");
        tx.exec("INSERT INTO projects (id, team_id, name, rev, created_at, updated_at, deleted) "
                "VALUES ('p1', 't1', 'P', 6, 1, 1, 1)");
        tx.exec("INSERT INTO snapshots (project_id, rev, data) VALUES ('p1', 0, '{}')");
        tx.exec("INSERT INTO versions (id, project_id, rev, label, created_at, created_by) "
                "VALUES ('v1', 'p1', 0, 'v', 1, 'u1')");
        for (int rev = 1; rev <= 6; ++rev)
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES ('p1', ?1, 'c', 'u1', 1, ?2)",
                    Params{rev, std::string(1000, 'x')});
    });
}

// One step removes rows up to the bound, or one larger row alone; the team row goes in the last
// step, once nothing else is left. (Rows count 64 bytes beside their values: the revisions 1064,
// the snapshot 66, the version 64.)
TEST(AccountSweep, EachStepRemovesABoundedAmount) {
    struct Case {
        std::uint64_t bytes;
        int steps;
    };
    for (const Case c : {Case{1, 9}, Case{1100, 7}, Case{2200, 4}, Case{1 << 20, 1}}) {
        test::TempDb t;
        arrange_team(t.db);
        int steps = 1;
        while (!t.db.run_sync([&](Tx& tx) { return routes::account::sweep_step(tx, "t1", c.bytes); })) {
            ++steps;
            ASSERT_LT(steps, 100);
            EXPECT_EQ(t.count("SELECT COUNT(*) FROM teams WHERE id = 't1'"), 1);
        }
        EXPECT_EQ(steps, c.steps) << c.bytes;
        EXPECT_EQ(t.count("SELECT (SELECT COUNT(*) FROM teams) + (SELECT COUNT(*) FROM projects) + "
                          "(SELECT COUNT(*) FROM revisions) + (SELECT COUNT(*) FROM snapshots) + "
                          "(SELECT COUNT(*) FROM versions)"),
                  0);
    }
}

// A value larger than a step's bytes (and than 1 MiB) is overwritten with zeros a piece a step,
// the row still there until its last piece, and deleted with that piece; nothing of its text is
// left in the database's files.
TEST(AccountSweep, AVeryLargeValueIsOverwrittenAPieceAStepAndLeavesNoTrace) {
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    const std::string marker = "sweep-marker-7f3a9c:";
    std::string large;
    while (large.size() < 2 * kPiece + kPiece / 2) large += marker;
    test::TempDir tmp;
    const std::filesystem::path file = tmp.path() / "t.sqlite3";
    {
        Db db = Db::open(file);
        arrange_team(db);
        db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES ('p1', 7, 'c', 'u1', 1, ?1)",
                    Params{large});
        });
        auto big_row = [&db](const char* sql) { return test::count(db, sql); };
        routes::account::SweepPlace place;
        std::vector<std::int64_t> zero_prefix;  // after each step: leading zero bytes of the large value (-1: gone)
        int steps = 0;
        for (bool done = false; !done;) {
            ASSERT_LT(++steps, 20);
            done = db.run_sync([&](Tx& tx) { return routes::account::sweep_step(tx, "t1", kPiece, place); });
            if (big_row("SELECT COUNT(*) FROM revisions WHERE rev = 7") == 0) {
                zero_prefix.push_back(-1);
                continue;
            }
            const std::string now = *db.run_sync([](Tx& tx) {
                return tx.row("SELECT ops FROM revisions WHERE rev = 7", Params{}, [](const Row& r) { return r.bytes(0); });
            });
            ASSERT_EQ(now.size(), large.size());
            const std::size_t zeros = now.find_first_not_of('\0');
            // What is not overwritten yet is still the text as it was.
            EXPECT_EQ(now.substr(zeros), large.substr(zeros));
            zero_prefix.push_back(static_cast<std::int64_t>(zeros));
        }
        // The six small revisions first, then two pieces, then the last piece with the row, then
        // the rest with the team.
        const std::vector<std::int64_t> want{0, static_cast<std::int64_t>(kPiece), static_cast<std::int64_t>(2 * kPiece), -1, -1};
        EXPECT_EQ(zero_prefix, want);
        EXPECT_EQ(big_row("SELECT COUNT(*) FROM teams"), 0);
    }
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(file.string() + suffix, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(marker), std::string::npos) << suffix;
    }
}

// A deletion's steps count whole in the log's bound: on a disk whose copies cannot keep up, they
// wait once the log is at its hard bound and not wholly copied, rather than grow it by the
// account's size (here 288 MiB of values, overwritten 4 MiB a step); once the copies catch up,
// the deletion goes on to its end.
TEST(AccountSweep, ADeletionsStepsWaitWhileTheLogHasNoRoom) {
    constexpr int kRows = 18;
    constexpr std::size_t kText = std::size_t{16} << 20;
    constexpr std::uint64_t kStep = std::uint64_t{4} << 20;
    test::TempDir tmp(test::memory_or_temp());
    const std::filesystem::path file = tmp.path() / "zd-revev.sqlite3";
    const std::filesystem::path shm = tmp.path() / "zd-revev.sqlite3-shm";
    Db db = Db::open(file);
    arrange_team(db);
    for (int i = 0; i < kRows; ++i)
        db.run_sync([i](Tx& tx) {
            tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES ('p1', ?1, 'c', 'u1', 1, ?2)",
                    Params{100 + i, std::string(kText, static_cast<char>('a' + i))});
        });
    // Small commits once the rows are copied start the log over: the deletion starts from an
    // empty log.
    for (int i = 0; i < 6000 && test::log_frames(shm) >= 1000; ++i) {
        db.run_sync([i](Tx& tx) { tx.exec("UPDATE users SET created_at = ?1 WHERE id = 'u1'", Params{i}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_LT(test::log_frames(shm), 1000u) << "the log did not start over";

    test::copies_held = true;
    detail::set_before_copy(&test::hold_copy);
    const test::LogPeak peak(shm);
    boost::asio::io_context io;
    auto swept = boost::asio::co_spawn(io, routes::account::sweep_teams(db, {"t1"}, kStep), boost::asio::use_future);
    std::thread runner([&io] { io.run(); });
    // The log reaches the hard bound; a step takes well under a second, so a deletion that did not
    // wait would be done, or far past the bound, a few seconds later.
    test::eventually([&] { return test::log_frames(shm) >= 65536; }, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const bool ended_while_held = swept.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const std::uintmax_t held_log = peak.bytes();
    test::copies_held = false;
    const bool ended = swept.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    runner.join();
    detail::set_before_copy(nullptr);
    ASSERT_TRUE(ended) << "the deletion did not go on once the copies caught up";
    swept.get();
    EXPECT_FALSE(ended_while_held) << "the deletion did not wait for room in the log";
    EXPECT_GE(held_log, test::kHardLogBound - kStep) << "the deletion waited before the hard bound";
    EXPECT_LE(held_log, test::kHardLogBound + kStep + kStep / 4) << "the log reached " << held_log << " bytes";
    EXPECT_EQ(rows_of_team(db, "t1"), 0);
}

// A project's large value is overwritten only once its project is marked deleted, at the latest
// in the transaction of its first piece: a reader of the value where it lies that finds the
// project not deleted reads it unchanged. (A deletion marks its projects in its first
// transaction; here a team was left without members with its project not marked.)
TEST(AccountSweep, AProjectsValueIsOverwrittenOnlyOnceItsProjectIsMarkedDeleted) {
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    struct Case {
        const char* insert;
        const char* read;
    };
    for (const Case c : {Case{"INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) "
                              "VALUES ('p1', 7, 'c', 'u1', 1, ?1)",
                              "SELECT ops FROM revisions WHERE rev = 7"},
                         Case{"INSERT INTO snapshots (project_id, rev, data) VALUES ('p1', 5, ?1)",
                              "SELECT data FROM snapshots WHERE rev = 5"}}) {
        SCOPED_TRACE(c.insert);
        test::TempDb t;
        arrange_team(t.db);
        t.db.run_sync([&](Tx& tx) {
            tx.exec("UPDATE projects SET deleted = 0");
            tx.exec(c.insert, Params{std::string(3 * kPiece, 'v')});
        });
        routes::account::SweepPlace place;
        bool changed = false;
        for (int steps = 0; !changed; ++steps) {
            ASSERT_LT(steps, 20);
            ASSERT_FALSE(t.db.run_sync([&](Tx& tx) { return routes::account::sweep_step(tx, "t1", kPiece, place); }));
            const std::string now = *t.db.run_sync([&](Tx& tx) {
                return tx.row(c.read, Params{}, [](const Row& r) { return r.bytes(0); });
            });
            changed = now.find('\0') != std::string::npos;
            EXPECT_EQ(t.count("SELECT deleted FROM projects WHERE id = 'p1'"), changed ? 1 : 0);
        }
    }
}

// A team somebody belongs to is never a sweep's.
TEST(AccountSweep, ATeamWithAMemberIsLeftAlone) {
    test::TempDb t;
    arrange_team(t.db);
    t.db.run_sync([](Tx& tx) { tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'owner')"); });
    EXPECT_TRUE(t.db.run_sync([](Tx& tx) { return routes::account::teams_to_sweep(tx); }).empty());
    EXPECT_TRUE(t.db.run_sync([](Tx& tx) { return routes::account::sweep_step(tx, "t1", 1); }));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM revisions"), 6);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM teams"), 1);
}

}  // namespace
}  // namespace zd
