// The backup, backup verify and restore commands run as the real executable, next to a real
// server: round trip, refusals, a killed backup, and a backup taken under load.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup.hpp"
#include "cli.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

// Drives the backup, verify and restore commands as child processes and checks their exit status,
// exact output and what they leave on disk. Each test works inside its own TempDir, and the
// commands learn their data directory from ZD_REVEV_DATA_DIR. Where real content is needed, a
// server is started on that directory and filled over HTTP through a small client, so the commands
// meet data the server itself wrote. Snapshots are then found by their stamped names, read
// directly with SQLite, or restored and compared with the source. Two tests need more than a
// finished process: one kills backups midway, the other takes them while two threads keep writing.
extern char** environ;

namespace zd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpResponse;
using test::ProcessOptions;
using test::ProcessResult;
using test::TempDir;
using test::TestServer;

// What the executable prints on stderr for a bad command line: the usage text and one newline.
// Tests compare it whole, so extra diagnostics would fail them.
const std::string kUsageErr = std::string(cli::kUsage) + "\n";

// Runs the executable to its end and returns status, stdout and stderr. The data directory travels
// only in the environment, so `args` holds just what a user would type.
ProcessResult run(const std::vector<std::string>& args, const fs::path& data_dir, int timeout_s = 120) {
    ProcessOptions o;
    o.env["ZD_REVEV_DATA_DIR"] = data_dir.string();
    o.timeout_s = timeout_s;
    return test::run_process(ZD_REVEV_EXE, args, o);
}

// A PNG signature and deterministic filler, so that the blob store accepts it.
std::string png(std::size_t n, unsigned seed) {
    // The length is given explicitly because the signature is binary data, and the filler is
    // appended after exactly these 8 bytes.
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // The seed picks the starting state, so the same size and seed give the same bytes again. The
    // round trip relies on this to rebuild the expected content instead of keeping it.
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte of the state, since the low bits of such a generator repeat with
        // short periods.
        out.push_back(static_cast<char>(x >> 24));
    }
    // Matters only when n is below 8: the loop adds nothing then, and the signature is cut to n
    // bytes.
    out.resize(n);
    return out;
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty
    // string, not as an error.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

test::ServerOptions options_for(const fs::path& data_dir) {
    test::ServerOptions o;
    // Both rate limits are raised to a million a minute, so that seeding and the load test aren't
    // turned away for sending too many requests.
    o.env = {{"ZD_REVEV_DATA_DIR", data_dir.string()},
             {"ZD_REVEV_RATE_API_PER_MIN", "1000000"},
             {"ZD_REVEV_RATE_AUTH_PER_MIN", "1000000"}};
    return o;
}

// One signed-in user of one server. It only points at the server, so it must not be used after
// that server is gone; the token is a plain string and can be carried over to a server started on
// restored data.
struct Client {
    const TestServer* srv;
    std::string token;

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) const {
        // Headers are added only when they apply: registration goes out with an empty token and so
        // without an authorization header, and a GET without a body carries no content type.
        test::HeaderList h;
        if (!token.empty()) h.emplace_back("authorization", "Bearer " + token);
        if (!body.empty()) h.emplace_back("content-type", "application/json");
        return srv->request(method, target, h, body);
    }
    json ok(const std::string& method, const std::string& target, const std::string& body = {}) const {
        // A status of 300 or more is recorded as a failure but doesn't stop the test, and the body
        // is still parsed. An empty body gives a null JSON value, which suits calls such as DELETE
        // whose result is ignored.
        auto r = call(method, target, body);
        EXPECT_LT(r.status, 300) << method << " " << target << ": " << r.body;
        return r.body.empty() ? json() : json::parse(r.body);
    }
    HttpResponse upload(const std::string& tid, const std::string& content) const {
        // The address of a blob is the SHA-256 of its content, so the caller passes only the
        // bytes. The raw response is returned because the load test treats a refused upload as
        // normal and goes on.
        return srv->request("PUT", "/api/teams/" + tid + "/blobs/" + crypto::sha256_hex(content),
                            test::bearer(token), content);
    }
};

Client sign_up(const TestServer& srv, const std::string& username) {
    Client c{&srv, ""};
    // The password is derived from the name, for example "correct-horse-ann" for "ann". The round
    // trip logs in with that literal after the restore, so the two must change together.
    auto r = c.call("POST", "/api/auth/register",
                    json{{"username", username}, {"password", "correct-horse-" + username}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    c.token = json::parse(r.body)["access_token"];
    return c;
}

// The one snapshot directory in `out`.
fs::path only_snapshot(const fs::path& out) {
    // Entries whose names don't parse as a stamp are skipped, so leftovers such as .partial
    // entries don't count. Finding none or several fails the test; with none the result is an
    // empty path.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out))
        if (backup::parse_stamp(e.path().filename().string())) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
}

// Every 64-hex text in a string.
std::set<std::string> digests_in(const std::string& text) {
    // Compiled once and kept, as this runs for every revision row. Matches don't overlap, and the
    // set folds repeated digests into one.
    static const std::regex hex("[0-9a-f]{64}");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) out.insert(it->str());
    return out;
}

// Rows of a one-column query on a database file, read-only.
std::vector<std::string> column(const fs::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    std::vector<std::string> out;
    // Opened read-only, so a missing database is an error here and isn't created by the check
    // itself.
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << db;
        // SQLite can hand back a handle even when opening fails, and it has to be closed as well.
        sqlite3_close(c);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    // If the statement doesn't compile, `st` stays null: the loop is skipped, finalizing null does
    // nothing, and the caller gets an empty list along with the recorded failure.
    EXPECT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    while (st && sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(c);
    return out;
}

// Bad command lines exit with 2 and the usage text, while commands that start and then fail exit
// with 1. The cases cover missing options, options without a value, repeated flags, stray
// arguments and counts that aren't numbers in range; 18446744073709551616 is 2^64, one more than
// 64 unsigned bits can hold.
TEST(BackupCli, UsageErrorsTouchNothing) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases{
        {"backup"},
        {"backup", "--out"},
        {"backup", "--out", "d", "extra"},
        {"backup", "--out", "d", "--keep-daily", "-1"},
        {"backup", "--out", "d", "--keep-daily"},
        {"backup", "--out", "d", "--keep-weekly", ""},
        {"backup", "--out", "d", "--keep-weekly", "+"},
        {"backup", "--out", "d", "--keep-daily", "18446744073709551616"},
        {"backup", "--keep-daily", "3"},
        {"restore"},
        {"restore", "--from"},
        {"restore", "--from", "s", "--force", "--force"},
        {"restore", "--from", "s", "extra"},
        {"restore", "--from", "s", "--dry-run", "--dry-run"},
    };
    for (const auto& args : cases) {
        ProcessOptions o;
        // The relative "d" resolves against this working directory, and the data directory lies
        // below it too. One check that the directory is still empty therefore covers both the
        // output and the data.
        o.cwd = dir.path().string();
        o.env["ZD_REVEV_DATA_DIR"] = (dir.path() / "data").string();
        ProcessResult r = test::run_process(ZD_REVEV_EXE, args, o);
        // Brackets round each argument keep an empty one visible: the case with "" ends in [].
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err, kUsageErr) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(fs::is_empty(dir.path())) << shown;
    }
}

// A data directory that doesn't exist is an error, unlike one that exists but is still empty,
// which the next test accepts.
TEST(BackupCli, BackupOfAMissingDataDirectoryFailsWithoutCreatingIt) {
    TempDir dir;
    ProcessResult r = run({"backup", "--out", (dir.path() / "out").string()}, dir.path() / "data");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zd-cloud: internal error\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing created beside it either";
}

TEST(BackupCli, BackupOfADataDirectoryWithoutADatabaseHoldsAnEmptyOne) {
    // As right after the data directory was made for the service user, before the first start:
    // the backup creates and migrates the database and takes a snapshot of it.
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path out = dir.path() / "out";
    fs::create_directories(data);
    ProcessResult r = run({"backup", "--out", out.string()}, data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("zd-cloud:"), std::string::npos) << r.err;  // the log tells of the migrations
    const fs::path snap = only_snapshot(out);
    EXPECT_EQ(r.out, "backup " + snap.string() + " ok: 0 users, 0 projects, 0 blobs (0 bytes)\n");
    EXPECT_TRUE(fs::is_regular_file(data / "zd-revev.sqlite3"));
    EXPECT_FALSE(fs::exists(data / "secret.key")) << "only a server start makes the key";
    EXPECT_FALSE(fs::exists(snap / "secret.key"));
    EXPECT_TRUE(fs::is_regular_file(snap / "blobs.tar.gz"));
    EXPECT_EQ(column(snap / "zd-revev.sqlite3", "SELECT COUNT(*) FROM users"), std::vector<std::string>{"0"});

    // Verify reads its counts from the snapshot, and they must agree with the summary the backup
    // printed.
    ProcessResult v = run({"backup", "verify", snap.string()}, data);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, snap.string() + " ok: manifest hashes match, integrity_check ok, 0 blobs, 0 users, 0 projects\n");

    // The target doesn't exist yet, so the restore has to create it and needs no --force.
    const fs::path restored = dir.path() / "restored";
    ProcessResult back = run({"restore", "--from", snap.string()}, restored);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "restored " + snap.string() + " into " + restored.string() + " (0 blobs verified)\n");
    EXPECT_FALSE(fs::exists(restored / "secret.key"));
    // A server started on it makes its key and takes accounts.
    TestServer srv(options_for(restored));
    sign_up(srv, "first");
    EXPECT_TRUE(fs::is_regular_file(restored / "secret.key"));
    // The exit status of the server: it must also shut down in good order on a restored directory.
    EXPECT_EQ(srv.stop(), 0);
}

TEST(BackupCli, RetentionLinesFollowTheSummary) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path out = dir.path() / "out";
    { Db::open((fs::create_directories(data), data / "zd-revev.sqlite3")); }
    // Two empty directories are enough to stand for old snapshots, since retention goes by the
    // stamp in the name. They lie on different days, so a daily count of 1 keeps neither beside
    // the new one.
    fs::create_directories(out / "zdc-20200101T000000Z");
    fs::create_directories(out / "zdc-20200102T000000Z");
    // A daily count of 0 is raised to 1; "+0" is a count like "0".
    ProcessResult r = run({"backup", "--keep-weekly", "+0", "--out", out.string(), "--keep-daily", "0"}, data);
    ASSERT_EQ(r.status, 0) << r.err;
    // Also checks the result on disk: with daily 1 and weekly 0 only the new snapshot may remain.
    // The removal lines run from newest to oldest, 2 January before 1 January.
    const fs::path snap = only_snapshot(out);
    EXPECT_EQ(r.out, "backup " + snap.string() + " ok: 0 users, 0 projects, 0 blobs (0 bytes)\n"
                     "retention: removed zdc-20200102T000000Z\nretention: removed zdc-20200101T000000Z\n");
    EXPECT_EQ(r.err, "");
    // Nothing to remove: the summary line alone.
    ProcessResult alone = run({"backup", "--out", (dir.path() / "other").string(), "--keep-daily", "+3"}, data);
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Counting newlines shows that no retention line was printed, without having to know the
    // stamped name.
    EXPECT_EQ(std::count(alone.out.begin(), alone.out.end(), '\n'), 1) << alone.out;
    // A second snapshot the same day replaces the first.
    ProcessResult again = run({"backup", "--out", out.string()}, data);
    ASSERT_EQ(again.status, 0) << again.err;
    // Compares only the end of the output, because the first line holds the new snapshot's name.
    // The removed name must be the one that the first backup made.
    EXPECT_TRUE(again.out.ends_with(" bytes)\nretention: removed " + snap.filename().string() + "\n")) << again.out;
}

TEST(BackupCli, VerifyAndRestoreOfAMissingSnapshotFail) {
    TempDir dir;
    // A missing snapshot shows up as a manifest that can't be read, with the same message from
    // both commands. Neither a failed verify nor a failed dry run may create the data directory.
    ProcessResult v = run({"backup", "verify", "nowhere/"}, dir.path() / "data");
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err, "zd-cloud: read MANIFEST.json: No such file or directory (os error 2)\n");
    ProcessResult r = run({"restore", "--dry-run", "--from", "nowhere"}, dir.path() / "data");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zd-cloud: read MANIFEST.json: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// Seeds a running server through its API, backs it up while it runs, restores the snapshot into
// a new directory, starts a second server there and compares what both serve.
TEST(BackupCli, RoundTripThroughTheApi) {
    TempDir dir;
    const fs::path live = dir.path() / "live";
    const fs::path out = dir.path() / "snapshots";
    const fs::path restored = dir.path() / "restored";

    // Declared outside the block because the first server lives only inside it, while the
    // comparisons after the restore still need these values.
    std::string tid, pid;
    std::vector<std::string> shas;
    std::vector<std::string> targets;
    std::map<std::string, std::string> before;
    std::string ann_token, bob_token;
    {
        TestServer srv(options_for(live));
        Client ann = sign_up(srv, "ann");
        Client bob = sign_up(srv, "bob");
        ann_token = ann.token;
        bob_token = bob.token;
        tid = ann.ok("POST", "/api/teams", R"({"name":"Studio"})")["id"];
        ann.ok("PUT", "/api/teams/" + tid + "/members", R"({"username":"bob","role":"editor"})");
        // Sizes are 1000, 51000 and 101000 bytes with seeds 0, 1 and 2. The download check and the
        // byte total below repeat this formula, so a change here has to be made there too.
        for (unsigned i = 0; i < 3; ++i) {
            const std::string content = png(1000 + 50000 * i, i);
            auto up = bob.upload(tid, content);
            ASSERT_EQ(up.status, 200) << up.body;
            shas.push_back(crypto::sha256_hex(content));
        }
        pid = ann.ok("POST", "/api/teams/" + tid + "/projects", R"({"name":"Show","snapshot":{"title":"Show"}})")["id"];
        // Each push builds on the revision left by the one before, so base_rev runs from 0 to 4
        // and the project ends at revision 5. The values take the three digests in turn: 0, 1, 2,
        // 0, 1.
        for (int i = 0; i < 5; ++i) {
            json ops = json::array({json{{"op", "set"}, {"path", {"cue" + std::to_string(i)}}, {"value", shas[i % 3]}}});
            json body{{"client_id", "desk"}, {"base_rev", i}, {"ops", ops}};
            auto r = bob.call("POST", "/api/projects/" + pid + "/ops", body.dump());
            ASSERT_EQ(r.status, 200) << r.body;
        }
        ann.ok("POST", "/api/projects/" + pid + "/versions", R"({"label":"premiere"})");
        // A deleted project is kept in the copy but not counted.
        const std::string gone = ann.ok("POST", "/api/teams/" + tid + "/projects", R"({"name":"Draft","snapshot":{}})")["id"];
        ann.ok("DELETE", "/api/projects/" + gone);

        // Reads that together cover account, membership, project, history, saved versions, single
        // operations and a state rebuilt at an older revision.
        targets = {"/api/me",
                   "/api/teams",
                   "/api/teams/" + tid + "/members",
                   "/api/teams/" + tid + "/projects",
                   "/api/projects/" + pid,
                   "/api/projects/" + pid + "/history",
                   "/api/projects/" + pid + "/versions",
                   "/api/projects/" + pid + "/ops?since=0",
                   "/api/projects/" + pid + "/state?rev=2"};
        // Answers are parsed and dumped again, which puts object keys in sorted order, so the
        // later text comparison doesn't depend on key order in the response. They are taken before
        // the backup, with no writes in between.
        for (const auto& t : targets) before[t] = ann.ok("GET", t).dump();

        // Online: the server keeps running while the backup runs in its own process.
        ProcessResult b = run({"backup", "--out", out.string()}, live);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.err, "");
        const fs::path snap = only_snapshot(out);
        // 1000 + 51000 + 101000 gives the 153000 bytes expected in the summary.
        std::uint64_t bytes = 0;
        for (unsigned i = 0; i < 3; ++i) bytes += 1000 + 50000 * i;
        EXPECT_EQ(b.out, "backup " + snap.string() + " ok: 2 users, 1 projects, 3 blobs (" + std::to_string(bytes) +
                             " bytes)\n");
        EXPECT_TRUE(srv.running());
    }
    const fs::path snap = only_snapshot(out);

    // The path is echoed as it was typed, so the trailing slash has to reappear in the message.
    ProcessResult v = run({"backup", "verify", snap.string() + "/"}, live);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, snap.string() + "/ ok: manifest hashes match, integrity_check ok, 3 blobs, 2 users, 1 projects\n");

    // A dry run checks the snapshot in full and reports its counts, yet must leave the target
    // uncreated. The real restore after it depends on that to find no directory there.
    ProcessResult dry = run({"restore", "--dry-run", "--from", snap.string()}, restored);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "dry run: " + snap.string() + " verified (3 blobs, 2 users, 1 projects); would restore into " +
                           restored.string() + "\n");
    EXPECT_FALSE(fs::exists(restored));

    ProcessResult r = run({"restore", "--from", snap.string()}, restored);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored " + snap.string() + " into " + restored.string() + " (3 blobs verified)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_directory(restored / "tmp"));
    EXPECT_EQ(slurp(restored / "secret.key"), slurp(live / "secret.key"));
    // The key must be readable and writable by its owner alone; looser permissions after a restore
    // would expose it to other local users.
    EXPECT_EQ(fs::status(restored / "secret.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    TestServer again(options_for(restored));
    // The same server key and sessions: the old access tokens still work.
    Client ann{&again, ann_token};
    Client bob{&again, bob_token};
    for (const auto& t : targets) EXPECT_EQ(ann.ok("GET", t).dump(), before[t]) << t;
    // The expected bytes are generated anew from size and seed, so this compares with what was
    // uploaded and not with another copy on disk.
    for (unsigned i = 0; i < 3; ++i) {
        auto down = again.request("GET", "/api/teams/" + tid + "/blobs/" + shas[i], test::bearer(bob.token));
        ASSERT_EQ(down.status, 200);
        EXPECT_EQ(down.body, png(1000 + 50000 * i, i));
    }
    // Passwords survive too, and the restored server keeps working.
    auto login = again.request("POST", "/api/auth/login", {{"content-type", "application/json"}},
                               R"({"username":"ann","password":"correct-horse-ann"})");
    EXPECT_EQ(login.status, 200) << login.body;
    // base_rev 5 continues from the five pushes made before the backup, so the push fits only if
    // the restored project stands at the same revision.
    json body{{"client_id", "desk"}, {"base_rev", 5}, {"ops", json::array({json{{"op", "set"}, {"path", {"after"}}, {"value", 1}}})}};
    auto pushed = bob.call("POST", "/api/projects/" + pid + "/ops", body.dump());
    EXPECT_EQ(pushed.status, 200) << pushed.body;
}

TEST(BackupCli, RestoreRefusalsAndForce) {
    TempDir dir;
    const fs::path live = dir.path() / "live";
    const fs::path out = dir.path() / "out";
    {
        TestServer srv(options_for(live));
        sign_up(srv, "cleo");
    }
    ASSERT_EQ(run({"backup", "--out", out.string(), "--keep-daily", "0"}, live).status, 0);
    const fs::path snap = only_snapshot(out);

    // A data directory that holds only an empty subdirectory is not empty.
    const fs::path target = dir.path() / "target";
    // This subdirectory also serves as a marker: after the forced restore it must be found in the
    // directory that was moved aside and no longer in the target.
    fs::create_directories(target / "empty");
    const std::string refusal = "zd-cloud: " + target.string() +
                                " is not empty: stop the server and pass --force to move the current data aside\n";
    ProcessResult refused = run({"restore", "--from", snap.string()}, target);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, refusal);
    EXPECT_EQ(refused.out, "");

    // Dry runs write nothing, forced or not, and say what a real run would need.
    auto listing = [&] {
        // Lists every path below the temporary directory, not just the target, so that a directory
        // moved aside or a temporary file left next to the target would show as well.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.insert(e.path().string());
        return names;
    };
    const auto before = listing();
    ProcessResult dry = run({"restore", "--from", snap.string(), "--dry-run"}, target);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "dry run: " + snap.string() + " verified (0 blobs, 1 users, 0 projects); would restore into " +
                           target.string() + " (needs --force: data_dir is not empty)\n");
    ProcessResult dry_forced = run({"restore", "--dry-run", "--force", "--from", snap.string()}, target);
    EXPECT_EQ(dry_forced.status, 0) << dry_forced.err;
    EXPECT_TRUE(dry_forced.out.ends_with(target.string() + " (current data would be moved aside)\n")) << dry_forced.out;
    EXPECT_EQ(listing(), before);

    // Forced: the old contents move aside whole, next to the data directory.
    ProcessResult forced = run({"restore", "--force", "--from", snap.string()}, target);
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The whole output must match, as two lines in this order. The first group captures the path
    // of the moved data, whose name ends in a UTC stamp such as 20200101T000000Z.
    static const std::regex line("previous data moved to (.*\\.pre-restore-[0-9]{8}T[0-9]{6}Z) \\(delete it once the "
                                 "restore is confirmed\\)\nrestored .* \\(0 blobs verified\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(forced.out, m, line)) << forced.out;
    EXPECT_TRUE(m[1].str().starts_with(target.string() + ".pre-restore-"));
    EXPECT_TRUE(fs::is_directory(fs::path(m[1].str()) / "empty"));
    EXPECT_FALSE(fs::exists(target / "empty"));
    EXPECT_TRUE(fs::exists(target / "zd-revev.sqlite3"));

    // A data directory path that names a file cannot be listed: refused, nothing written.
    const fs::path file = dir.path() / "plain-file";
    std::ofstream(file) << "x";
    // --force allows existing data to be moved aside, but it doesn't turn a plain file into a data
    // directory. The file must keep its content.
    ProcessResult notdir = run({"restore", "--force", "--from", snap.string()}, file);
    EXPECT_EQ(notdir.status, 1);
    EXPECT_EQ(notdir.err, "zd-cloud: list data dir: Not a directory (os error 20)\n");
    EXPECT_EQ(slurp(file), "x");
}

// Runs the executable without waiting for it.
pid_t spawn(const std::vector<std::string>& args, const fs::path& data_dir) {
    // Settings with the ZD_REVEV_ prefix are dropped from the inherited environment, so that the
    // machine running the tests can't influence the child; only the data directory is then set.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ZD_REVEV_")) env_text.emplace_back(*e);
    env_text.push_back("ZD_REVEV_DATA_DIR=" + data_dir.string());
    // These arrays point into the strings of `env_text` and `all`. Both vectors must be complete
    // before the pointers are taken, because a later push_back could move the strings. The closing
    // null entries mark the end for posix_spawn.
    std::vector<char*> envp, argv;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZD_REVEV_EXE;
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Output goes to /dev/null, so there is no pipe that someone would have to drain. The caller
    // owns the child and must reap it with waitpid.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

TEST(BackupCli, KilledBackupLeavesNoSnapshotUnderItsFinalName) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path out = dir.path() / "out";
    { Db::open((fs::create_directories(data), data / "zd-revev.sqlite3")); }
    // Enough incompressible blob bytes that the archive takes a noticeable time to write.
    std::string chunk(1 << 20, '\0');
    // The state carries on from chunk to chunk, so the 48 chunks of 1 MiB differ and each gets a
    // digest, and so a file, of its own.
    std::uint32_t x = 12345;
    for (int i = 0; i < 48; ++i) {
        for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        const std::string sha = crypto::sha256_hex(chunk);
        // Blobs are placed straight into the store's layout without a server: a digest that starts
        // with "ab12" goes to blobs/ab/12/ under its full name.
        fs::create_directories(data / "blobs" / sha.substr(0, 2) / sha.substr(2, 2));
        std::ofstream(data / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha, std::ios::binary) << chunk;
    }
    int interrupted = 0;
    // The delays count from the first sight of a .partial entry, so the kills land at different
    // stages of the work.
    for (int delay_ms : {0, 10, 30, 60, 120}) {
        const pid_t pid = spawn({"backup", "--out", out.string()}, data);
        // Wait for the attempt to be under way, then kill it without warning.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool partial = false;
        while (!partial && std::chrono::steady_clock::now() < deadline) {
            // An entry ending in .partial shows that a backup has begun writing and hasn't yet
            // taken its final name. The output directory may not exist at first, hence the check
            // before listing it.
            if (fs::exists(out))
                for (const auto& e : fs::directory_iterator(out)) partial |= e.path().extension() == ".partial";
            if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
        // The child is reaped only here, so its pid stays reserved until after the kill. If the
        // backup finished first, the status shows a normal exit and the round isn't counted as
        // interrupted.
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++interrupted;
        // Whatever carries a final name is a complete, verifiable snapshot.
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            if (!backup::parse_stamp(name)) continue;
            auto v = backup::verify(e.path());
            EXPECT_TRUE(v.ok()) << name << ": " << (v.ok() ? "" : v.error());
        }
        // Leftovers are cleared so that the next round's wait can't take an old .partial entry for
        // the new backup's.
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".partial") fs::remove_all(e.path());
        // Stamps count whole seconds, so a pause of 1.1 seconds is sure to reach the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh name for the next round
    }
    // Up to two of the five backups may finish before the kill on a fast machine. With fewer than
    // three interrupted, the test would prove little.
    EXPECT_GE(interrupted, 3);
    // A later run succeeds next to whatever the killed ones left.
    ProcessResult r = run({"backup", "--out", out.string()}, data);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Pushes and uploads keep running while backups are taken: every blob that a revision or a team
// blob row of a snapshot's database names is in that snapshot's archive.
TEST(BackupCli, BackupUnderLoadIsConsistent) {
    TempDir dir;
    const fs::path live = dir.path() / "live";
    const fs::path out = dir.path() / "out";
    TestServer srv(options_for(live));
    Client ann = sign_up(srv, "ann");
    const std::string tid = ann.ok("POST", "/api/teams", R"({"name":"Load"})")["id"];
    const std::string pid = ann.ok("POST", "/api/teams/" + tid + "/projects", R"({"name":"Busy","snapshot":{}})")["id"];

    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0}, uploads{0};
    // The server's answer supplies the base for the next push, so `rev` moves only on success. A
    // failed upload is skipped, and since `i` still advances, the next attempt uses new content.
    std::thread pusher([&] {
        std::int64_t rev = 0;
        for (unsigned i = 0; !stop; ++i) {
            // Upload first, then record it in a revision, as a client does.
            const std::string content = png(20000 + (i % 7) * 3000, 1000 + i);
            if (ann.upload(tid, content).status != 200) continue;
            json ops = json::array({json{{"op", "set"}, {"path", {"media" + std::to_string(i)}}, {"value", crypto::sha256_hex(content)}}});
            auto r = ann.call("POST", "/api/projects/" + pid + "/ops",
                              json{{"client_id", "load"}, {"base_rev", rev}, {"ops", ops}}.dump());
            if (r.status == 200) {
                rev = json::parse(r.body)["rev"];
                ++pushes;
            }
        }
    });
    std::thread uploader([&] {
        // Seeds start at 50000 here and at 1000 in the other thread, and the sizes differ too, so
        // the two threads upload different blobs. These are recorded in no revision and reach the
        // check only through the team_blobs rows.
        for (unsigned i = 0; !stop; ++i)
            if (ann.upload(tid, png(150000, 50000 + i)).status == 200) ++uploads;
    });
    // Each backup is taken once the load has moved on since the one before (a push and an upload
    // more, the first time some at all), however slowly a busy machine runs it.
    auto moved_on = [&](int more_pushes, int more_uploads) {
        return test::eventually([&] { return pushes.load() >= more_pushes && uploads.load() >= more_uploads; },
                                std::chrono::seconds(120));
    };
    std::vector<fs::path> snaps;
    bool loaded = true;
    for (int round = 0; round < 3 && loaded; ++round) {
        // The targets are computed from the counters at the moment of the call: with 4 pushes and
        // 7 uploads so far, it waits for at least 5 and 8.
        loaded = moved_on(pushes.load() + 1, uploads.load() + 1);
        if (!loaded) break;
        const fs::path o = out / std::to_string(round);
        ProcessResult r = run({"backup", "--out", o.string()}, live);
        // Only non-fatal checks are used while the threads run. A fatal one would leave the test
        // at once and destroy threads that haven't been joined, which ends the whole process.
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status == 0) snaps.push_back(only_snapshot(o));
    }
    // The load went on beside the backups.
    loaded = loaded && moved_on(6, 6);
    // The threads must be stopped and joined before the first ASSERT below, for the same reason.
    stop = true;
    pusher.join();
    uploader.join();
    ASSERT_TRUE(loaded) << "pushes " << pushes.load() << ", uploads " << uploads.load();
    EXPECT_GT(pushes.load(), 5);
    EXPECT_GT(uploads.load(), 5);
    ASSERT_EQ(snaps.size(), 3u);

    for (std::size_t k = 0; k < snaps.size(); ++k) {
        const fs::path& snap = snaps[k];
        auto v = backup::verify(snap);
        ASSERT_TRUE(v.ok()) << v.error();
        const fs::path target = dir.path() / ("restored-" + std::to_string(k));
        // Restoring is how the archive's content is examined: the blobs become plain files that
        // can be looked up one by one.
        auto plan = backup::restore(snap, target, false, false);
        ASSERT_TRUE(plan.ok()) << plan.error();
        std::set<std::string> named;
        // Names are collected from the snapshot's own database, not the live one, which has moved
        // on since. The set merges a digest found both in a revision and in team_blobs.
        for (const auto& ops : column(snap / "zd-revev.sqlite3", "SELECT ops FROM revisions"))
            for (const auto& d : digests_in(ops)) named.insert(d);
        for (const auto& sha : column(snap / "zd-revev.sqlite3", "SELECT sha256 FROM team_blobs")) named.insert(sha);
        // Without this check, an empty set would let the loop below pass without testing anything.
        EXPECT_FALSE(named.empty());
        for (const auto& sha : named) {
            const fs::path p = target / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
            EXPECT_TRUE(fs::is_regular_file(p)) << "snapshot " << k << " lacks blob " << sha;
        }
    }
}

}  // namespace
}  // namespace zd
