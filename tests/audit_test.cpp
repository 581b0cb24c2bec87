/*
 * Writes audit entries inside transactions on a temporary database and reads them back in later
 * ones. Writes go through audit::log or audit::login_failed; reads go through the fixture's all
 * and team, which run the two listing statements and map rows with audit::map. Newest-first order
 * lets a test fetch the row it has just written with a limit of 1. The last test makes the audit
 * insert fail and checks that a change made earlier in the same transaction disappears with it.
 */
#include "audit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "error.hpp"
#include "support/tempdb.hpp"
#include "unicode.hpp"

using namespace zd;

namespace {

// A database with one user, "u1" ("anna"), and readers of the audit listings.
struct TempDb : test::TempDb {
    TempDb() { add_user("u1", "anna", "A"); }

    std::vector<audit::AuditEntry> all(std::int64_t limit = 100) {
        return db.run_sync([&](Tx& tx) { return tx.rows(audit::kListAllSql, Params{limit}, audit::map); });
    }
    // The team id binds before the limit; the order inside Params has to match the statement's
    // placeholders.
    std::vector<audit::AuditEntry> team(const std::string& id, std::int64_t limit = 100) {
        return db.run_sync([&](Tx& tx) { return tx.rows(audit::kListTeamSql, Params{id, limit}, audit::map); });
    }
};

}  // namespace

TEST(Audit, LogWritesOneRowWithNullsForAbsentFields) {
    TempDb t;
    // Read before the write, so the stored time can equal it within one millisecond but not
    // precede it.
    const auto before = db::now_ms();
    t.db.run_sync([](Tx& tx) {
        audit::log(tx, {.user_id = "u1",
                        .team_id = "t1",
                        .action = "project.create",
                        .target = "p1",
                        .ip = "10.1.2.3",
                        .detail = std::string("rev 4")});
        audit::log(tx, {.action = "admin.bootstrap", .ip = "local"});
    });
    auto rows = t.all();
    ASSERT_EQ(rows.size(), 2u);
    // Newest first.
    EXPECT_EQ(rows[0].action, "admin.bootstrap");
    EXPECT_EQ(rows[0].user_id, std::nullopt);
    // The username is not part of what was logged: it is looked up from user_id. A row without a
    // user must still be listed, with a null name.
    EXPECT_EQ(rows[0].username, std::nullopt);
    EXPECT_EQ(rows[0].team_id, std::nullopt);
    EXPECT_EQ(rows[0].target, std::nullopt);
    EXPECT_EQ(rows[0].detail, std::nullopt);
    EXPECT_EQ(rows[0].ip, "local");
    EXPECT_EQ(rows[1].username, "anna");
    EXPECT_EQ(rows[1].team_id, "t1");
    EXPECT_EQ(rows[1].target, "p1");
    EXPECT_EQ(rows[1].detail, "rev 4");
    EXPECT_GE(rows[1].at, before);
    EXPECT_GT(rows[0].id, rows[1].id);

    // ordered_json keeps insertion order, so comparing the dump pins the key order too, and shows
    // absent fields as null rather than left out.
    nlohmann::ordered_json j = rows[0];
    EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(rows[0].id) + ",\"at\":" + std::to_string(rows[0].at) +
                            R"(,"user_id":null,"username":null,"team_id":null,"action":"admin.bootstrap",)"
                            R"("target":null,"ip":"local","detail":null})");
}

TEST(Audit, ListingsOrderByInsertionAndFilterByTeam) {
    TempDb t;
    EXPECT_TRUE(t.all().empty());
    t.db.run_sync([](Tx& tx) {
        audit::log(tx, {.team_id = "t1", .action = "team.create", .ip = "ip"});
        audit::log(tx, {.team_id = "t2", .action = "team.create", .ip = "ip"});
        audit::log(tx, {.action = "auth.login", .ip = "ip"});
        audit::log(tx, {.team_id = "t1", .action = "blob.upload", .ip = "ip"});
        // All four rows share one `at`: the order still follows insertion.
        tx.exec("UPDATE audit SET at = 42");
    });
    auto t1 = t.team("t1");
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0].action, "blob.upload");
    EXPECT_EQ(t1[1].action, "team.create");
    for (const auto& e : t1) EXPECT_EQ(e.team_id, "t1");
    // A limit of 1 must return the last insertion, so the limit has to apply after the sort.
    auto newest = t.all(1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].action, "blob.upload");
    EXPECT_EQ(t.all().size(), 4u);
    EXPECT_TRUE(t.team("t3").empty());
}

TEST(Audit, FailedSignInTargetIsBoundedTo64Characters) {
    TempDb t;
    std::string accents;
    // 100 accents make 200 bytes. Cut to 64 characters they leave 128 bytes, whereas a cut at 64
    // bytes would keep only 32.
    for (int i = 0; i < 100; ++i) accents += "\u00e9";  // 2 bytes each
    struct Case {
        std::string name;
        std::string stored;
    };
    const Case cases[] = {
        {"alice", "alice"},
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(65, 'x'), std::string(64, 'x')},
        {std::string(100000, 'y'), std::string(64, 'y')},
        {accents, accents.substr(0, 128)},  // characters, not bytes, and never half a character
    };
    for (const auto& c : cases) {
        // No user id is passed, as when the typed name matches no account; the name itself goes
        // into target.
        t.db.run_sync([&](Tx& tx) { audit::login_failed(tx, std::nullopt, c.name, "192.0.2.1"); });
        auto row = t.all(1).at(0);
        EXPECT_EQ(row.action, "auth.login_failed");
        EXPECT_EQ(row.user_id, std::nullopt);
        EXPECT_EQ(row.ip, "192.0.2.1");
        ASSERT_TRUE(row.target);
        EXPECT_EQ(*row.target, c.stored);
        EXPECT_LE(unicode::count_code_points(*row.target), 64u);
    }
    t.db.run_sync([](Tx& tx) { audit::login_failed(tx, "u1", "anna", "ip"); });
    EXPECT_EQ(t.all(1).at(0).user_id, "u1");

    // The bound holds for that action whichever way it is written, and only for it.
    const std::string long_name(300, 'z');
    // Calls log directly, so the bound must sit at or below log: 300 characters still come back as
    // 64.
    t.db.run_sync([&](Tx& tx) { audit::log(tx, {.action = "auth.login_failed", .target = long_name, .ip = "ip"}); });
    EXPECT_EQ(t.all(1).at(0).target, std::string(64, 'z'));
    t.db.run_sync([&](Tx& tx) { audit::log(tx, {.action = "share.create", .target = long_name, .ip = "ip"}); });
    EXPECT_EQ(t.all(1).at(0).target, long_name);
}

TEST(Audit, FailingInsertRollsTheActionBack) {
    TempDb t;
    t.db.run_sync([](Tx& tx) {
        // The trigger aborts inserts into audit only, so the team insert below succeeds first and
        // leaves something to roll back.
        tx.exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    });
    try {
        t.db.run_sync([](Tx& tx) {
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('t9', 'T', 0, 1)");
            audit::log(tx, {.team_id = "t9", .action = "team.create", .ip = "ip"});
        });
        // Reached only if run_sync returned normally, which would mean the action was committed
        // without its audit row.
        ADD_FAILURE() << "audit failure was swallowed";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_TRUE(e.detail().starts_with("db: ")) << e.detail();
    }
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM teams"), 0);
}
