/*
 * Tests how administrators come to exist and what they may do, at three levels: direct calls to
 * the admin routines, HTTP requests to a running server, and the real executable started as a
 * child process. In-process tests take an AppState from TestState, call a routine, then read the
 * users, sessions and audit tables back to see what was stored. The HTTP and command tests open
 * the same SQLite file as the process under test, both to prepare rows and to check results.
 * EnvPassword changes a variable of the whole process, so the in-process tests that use it depend
 * on its scope. Refusals are checked together with the absence of side effects: no account, no
 * audit row or no data directory.
 */
#include "routes/admin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/auth.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"
#include "tokens.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using routes::admin::BootstrapOutcome;
using routes::admin::Promote;

// Sixteen characters, so it passes the 10-256 rule; tests that need a refused password build their
// own.
const std::string kGoodPw = "correct horse 42";

// Sets ZD_REVEV_ADMIN_PASSWORD (or removes it) for one scope of an in-process test.
struct EnvPassword {
    // An empty string and nullopt are different cases: the first leaves the variable present but
    // empty, which start-up bootstrap refuses with 400, while the second removes it.
    explicit EnvPassword(const std::optional<std::string>& value) {
        if (value) ::setenv("ZD_REVEV_ADMIN_PASSWORD", value->c_str(), 1);
        else ::unsetenv("ZD_REVEV_ADMIN_PASSWORD");
    }
    // Removes the variable instead of restoring an earlier value, so an inner EnvPassword that
    // ends would also clear what an outer one had set. The tests therefore use them one after
    // another, never nested.
    ~EnvPassword() { ::unsetenv("ZD_REVEV_ADMIN_PASSWORD"); }
};

// Turns a thrown ApiError into a comparable pair, so one EXPECT_EQ checks status and message
// together. {0, ""} means that f returned normally; an exception of another type passes through
// and fails the test.
template <class F>
std::pair<int, std::string> refusal(F&& f) {
    try {
        f();
    } catch (const ApiError& e) {
        return {e.status(), e.message()};
    }
    return {0, ""};
}

// Inserts a user directly, without the checks or the audit row of create_admin, and returns the
// new id. The fixed "x" is no hash of kGoodPw, so a later successful verify_password proves that
// the code under test replaced it.
std::string add_user(Db& db, const std::string& name, bool admin = false) {
    return db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", admin); });
}

// Snapshot of one users row. The defaults describe a missing user, so a test can read exists
// without handling an optional first.
struct Account {
    bool exists = false;
    bool is_admin = false, disabled = false, deleted = false;
    std::string pw_hash;
    std::optional<std::string> email;
    bool verified = false;
};

// Reads the row by its stored name, which is why tests that create "Root.Admin" or "BOB" look up
// the lower-case form. The two nullable timestamps are reduced to flags in SQL: deleted_at = 5
// arrives here as 1 and NULL as 0.
Account account(Db& db, const std::string& name) {
    return db
        .run_sync([&](Tx& tx) {
            return tx.row("SELECT is_admin, disabled, deleted_at IS NOT NULL, pw_hash, email, email_verified_at IS NOT NULL "
                          "FROM users WHERE username = ?1",
                          Params{name}, [](const Row& r) {
                              return Account{true, r.i64(0) != 0, r.i64(1) != 0, r.i64(2) != 0, r.text(3), r.opt_text(4),
                                             r.i64(5) != 0};
                          });
        })
        .value_or(Account{});
}

// Counts sessions that were not revoked; expiry is not looked at, so a drop to 0 shows revocation
// or removal and not the passing of time.
std::int64_t live_sessions(Db& db, const std::string& uid) {
    return test::count(db, "SELECT COUNT(*) FROM sessions WHERE user_id = ?1 AND revoked = 0", Params{uid});
}

// ---------------------------------------------------------------------------------------------
// create_admin

TEST(AdminCreate, CreatesWithAuditAndChecksNameThenPassword) {
    test::TestState t;
    AppState& s = t.state();
    // The result tells the two outcomes apart: true for a new account, false for a promoted one.
    // The name is trimmed and lower-cased before it is stored.
    EXPECT_TRUE(routes::admin::create_admin(s, "  Root.Admin ", kGoodPw));
    const auto a = account(s.db, "root.admin");
    EXPECT_TRUE(a.exists && a.is_admin && !a.disabled);
    EXPECT_TRUE(auth::verify_password(kGoodPw, a.pw_hash));
    // No signed-in user stands behind this action, so user_id is NULL and ip holds the word
    // 'local'. The target is the normalised name, not the one passed in.
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.bootstrap' AND target = 'root.admin' "
                                "AND detail = 'created' AND ip = 'local' AND user_id IS NULL AND team_id IS NULL"),
              1);
    // Its personal team exists.
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM members m JOIN users u ON u.id = m.user_id "
                                "WHERE u.username = 'root.admin' AND m.role = 'owner'"),
              1);

    // Both strings repeat a two-byte UTF-8 character: 10 characters are 20 bytes, and 256
    // characters are 512 bytes. The second is accepted only if the limit counts characters, since
    // 512 bytes would exceed 256.
    std::string ten_two_byte, long256;
    for (int i = 0; i < 10; ++i) ten_two_byte += "\xC3\xA9";
    for (int i = 0; i < 256; ++i) long256 += "\xC3\xA9";
    struct Case {
        std::string name, pw;
        std::string message;  // empty: accepted
    };
    // The first entry breaks both rules, and its expected message names the username, which fixes
    // the order of the checks. The others walk the password limits: 9 and 257 are refused, 10 and
    // 256 pass.
    const std::vector<Case> cases = {
        {"ab", std::string(9, 'p'), "username must be 3-32 characters [a-z0-9_.-]"},
        {"pw9", std::string(9, 'p'), "password must be 10-256 characters"},
        {"pw257", std::string(257, 'p'), "password must be 10-256 characters"},
        {"pw10", std::string(10, 'p'), ""},
        {"pwtwobyte", ten_two_byte, ""},
        {"pw256", long256, ""},
    };
    for (const auto& c : cases) {
        auto r = refusal([&] { routes::admin::create_admin(s, c.name, c.pw); });
        if (c.message.empty()) EXPECT_EQ(r.first, 0) << c.name << " " << r.second;
        else EXPECT_EQ(r, std::pair(400, c.message)) << c.name;
        // A refused call must leave no half-made account behind.
        if (!c.message.empty()) EXPECT_FALSE(account(s.db, c.name).exists) << c.name;
    }
}

// Promotion resets the password, so the sessions opened under the old one end with it.
TEST(AdminCreate, PromotionReenablesResetsPasswordAndEndsSessions) {
    test::TestState t;
    AppState& s = t.state();
    const std::string uid = add_user(s.db, "bob");
    // The account starts disabled, with an address and two open sessions, so that promotion has
    // something to undo, something to keep and something to end.
    s.db.run_sync([&](Tx& tx) {
        auth::create_session(tx, *s.config, uid, "127.0.0.1");
        auth::create_session(tx, *s.config, uid, "127.0.0.1");
        tx.exec("UPDATE users SET disabled = 1, email = 'b@x.org' WHERE id = ?1", Params{uid});
    });
    // Without two live sessions here, the count of 0 after promotion would prove nothing, so the
    // test stops if they are missing.
    ASSERT_EQ(live_sessions(s.db, uid), 2);
    EXPECT_FALSE(routes::admin::create_admin(s, "BOB", kGoodPw));
    const auto a = account(s.db, "bob");
    EXPECT_TRUE(a.is_admin);
    EXPECT_FALSE(a.disabled);
    EXPECT_TRUE(auth::verify_password(kGoodPw, a.pw_hash));
    // Promotion replaces the password and the flags but leaves the address alone.
    EXPECT_EQ(a.email, "b@x.org");
    EXPECT_EQ(live_sessions(s.db, uid), 0);
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.bootstrap' AND detail = 'promoted'"), 1);

    // Creation only: an existing account is refused and left as it was.
    add_user(s.db, "carol");
    // With Promote::Never the same situation that was a promotion above becomes a 409, and
    // is_admin must stay false.
    EXPECT_EQ(refusal([&] { routes::admin::create_admin(s, "carol", kGoodPw, Promote::Never); }).first, 409);
    EXPECT_FALSE(account(s.db, "carol").is_admin);
}

// A deleted account's name is never brought back to life, whichever path asks.
TEST(AdminCreate, DeletedAccountIsNotRevived) {
    test::TestState t;
    AppState& s = t.state();
    const std::string uid = add_user(s.db, "gone");
    // Puts the row into the deleted state by hand. The '!' serves as a marker: finding it
    // unchanged at the end shows that neither refused call wrote a password.
    s.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET disabled = 1, deleted_at = 5, pw_hash = '!' WHERE id = ?1", Params{uid});
    });
    EXPECT_EQ(refusal([&] { routes::admin::create_admin(s, "gone", kGoodPw); }),
              std::pair(409, std::string("gone belongs to a deleted account")));
    // The command path takes its own route to the account, so it is checked separately from
    // create_admin.
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "gone", std::nullopt); }).first, 409);
    const auto a = account(s.db, "gone");
    EXPECT_TRUE(a.deleted && a.disabled && !a.is_admin);
    EXPECT_EQ(a.pw_hash, "!");
}

// ---------------------------------------------------------------------------------------------
// Start-up bootstrap

TEST(AdminBootstrap, StartUpCases) {
    // One start-up situation: env is the password variable, before prepares the empty database,
    // and the remaining fields are what must hold once bootstrap_admin has run.
    struct Case {
        std::string what;
        std::optional<std::string> env;
        std::function<void(Db&)> before;
        // Expected afterwards.
        bool is_admin;
        // Asks whether kGoodPw opens the account afterwards. It is false for an administrator who
        // already existed, because start-up must not reset that password.
        bool password_is_env;
        int status;  // of a refusal; 0 for none
    };
    // A missing variable passes quietly without creating anyone, whereas an empty one is taken as
    // a password and refused with 400. A deleted account under the configured name is no error at
    // start-up, unlike in create_admin, which answers 409.
    const std::vector<Case> cases = {
        {"fresh", kGoodPw, [](Db&) {}, true, true, 0},
        {"no variable", std::nullopt, [](Db&) {}, false, false, 0},
        {"empty variable", "", [](Db&) {}, false, false, 400},
        {"already admin", kGoodPw, [](Db& db) { add_user(db, "root", true); }, true, false, 0},
        // Someone else's ordinary account is neither promoted nor given the password.
        {"ordinary account", kGoodPw, [](Db& db) { add_user(db, "root"); }, false, false, 0},
        {"deleted account", kGoodPw,
         [](Db& db) {
             const auto id = add_user(db, "root");
             db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET deleted_at = 1 WHERE id = ?1", Params{id}); });
         },
         false, false, 0},
    };
    for (const auto& c : cases) {
        // A fresh state for each case keeps accounts from leaking between them. The configured
        // name has a capital, yet the account is found as "root".
        test::TestState t([](Config& cfg) { cfg.admin_user = "Root"; });
        AppState& s = t.state();
        c.before(s.db);
        // Has to be in place before bootstrap_admin runs, and its destructor clears the variable
        // before the next case starts.
        EnvPassword env(c.env);
        EXPECT_EQ(refusal([&] { routes::admin::bootstrap_admin(s); }).first, c.status) << c.what;
        const auto a = account(s.db, "root");
        EXPECT_EQ(a.is_admin, c.is_admin) << c.what;
        // The exists test comes first so that verify_password is not called with the empty hash of
        // a missing account.
        EXPECT_EQ(a.exists && auth::verify_password(kGoodPw, a.pw_hash), c.password_is_env) << c.what;
    }
}

// A password in the environment is not enough: without a configured administrator name, no user is
// created.
TEST(AdminBootstrap, NothingWithoutAdminUser) {
    test::TestState t;
    EnvPassword env(kGoodPw);
    routes::admin::bootstrap_admin(t.state());
    EXPECT_EQ(test::count(t.state().db, "SELECT COUNT(*) FROM users"), 0);
}

// ---------------------------------------------------------------------------------------------
// admin bootstrap USER [--email E]

TEST(AdminBootstrapCli, OutcomesAndEmail) {
    test::TestState t;
    AppState& s = t.state();
    {
        EnvPassword env(std::nullopt);
        const auto first = routes::admin::bootstrap_cli(s, "Alice", std::string_view(" alice@example.org "));
        EXPECT_EQ(first.kind, BootstrapOutcome::Kind::CreatedGenerated);
        EXPECT_EQ(first.password.size(), 24u);
        // find_first_not_of gives npos when the password holds nothing outside these 64
        // characters: letters, digits, '-' and '_'.
        EXPECT_EQ(first.password.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const auto a = account(s.db, "alice");
        EXPECT_TRUE(a.is_admin);
        EXPECT_TRUE(auth::verify_password(first.password, a.pw_hash));
        EXPECT_EQ(a.email, "alice@example.org");
        // An address given to the bootstrap command counts as verified at once; no confirmation
        // step is needed.
        EXPECT_TRUE(a.verified);
        // Again, with another address: nothing changes.
        EXPECT_EQ(routes::admin::bootstrap_cli(s, "alice", std::string_view("new@example.org")).kind,
                  BootstrapOutcome::Kind::AlreadyAdmin);
        EXPECT_EQ(account(s.db, "alice").email, "alice@example.org");
    }
    {
        EnvPassword env(kGoodPw);
        // With the variable set, the outcome kind changes and the password comes from the
        // environment instead of being generated.
        EXPECT_EQ(routes::admin::bootstrap_cli(s, "dave", std::nullopt).kind, BootstrapOutcome::Kind::CreatedFromEnv);
        EXPECT_TRUE(auth::verify_password(kGoodPw, account(s.db, "dave").pw_hash));
    }
    // Declared only after both inner scopes have closed, because their destructors would otherwise
    // act on the same variable while this one is in use.
    EnvPassword env(std::nullopt);
    add_user(s.db, "bob");
    // Unlike create_admin, the bootstrap command does not promote by default. The address in the
    // same call must not be stored either, which the next check confirms.
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "Bob", std::string_view("b@example.org")); }),
              std::pair(409, std::string("bob exists and is not an administrator; use `admin create` to promote")));
    EXPECT_FALSE(account(s.db, "bob").email.has_value());
    // The address is checked before the account is made, so a bad one leaves no "erin" behind.
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "erin", std::string_view("not an address")); }),
              std::pair(400, std::string("invalid email")));
    EXPECT_FALSE(account(s.db, "erin").exists);
}

// An address another live account holds verified is refused before anything is created.
TEST(AdminBootstrapCli, EmailOfAnotherAccountIsRefused) {
    test::TestState t;
    AppState& s = t.state();
    const auto owner = add_user(s.db, "owner");
    s.db.run_sync([&](Tx& tx) {
        // Stored with different capitals from the address requested below, so the refusal also
        // shows that the comparison ignores case.
        tx.exec("UPDATE users SET email = 'Taken@Example.org', email_verified_at = 1 WHERE id = ?1", Params{owner});
    });
    EnvPassword env(std::nullopt);
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "frank", std::string_view("taken@example.ORG")); }),
              std::pair(409, std::string("this email belongs to another account")));
    EXPECT_FALSE(account(s.db, "frank").exists);
    // An unverified holder does not make it taken.
    s.db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET email_verified_at = NULL WHERE id = ?1", Params{owner}); });
    EXPECT_EQ(routes::admin::bootstrap_cli(s, "frank", std::string_view("taken@example.ORG")).kind,
              BootstrapOutcome::Kind::CreatedGenerated);
    // Comparison ignores case, but the stored address keeps the spelling that was given.
    EXPECT_EQ(account(s.db, "frank").email, "taken@example.ORG");
}

// ---------------------------------------------------------------------------------------------
// User list, disabling and the audit listing over HTTP

struct Live {
    // A running server with an administrator and an ordinary user, both signed in. Declaration
    // order matters: srv has to exist before db can open the file in its data directory, and on
    // destruction db closes before srv goes away.
    test::TestServer srv;
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
    std::string root, ann, root_tok, ann_tok, ann_refresh;

    Live() {
        root = add_user(db, "root", true);
        ann = add_user(db, "ann");
        // Sessions are written straight into the server's database instead of through a login
        // request, since these users have no usable password. The server accepts the resulting
        // tokens because it reads the same tables.
        root_tok = db.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), root, "127.0.0.1"); })
                       .access_token;
        auto a = db.run_sync([&](Tx& tx) { return auth::create_session(tx, Config::defaults(), ann, "127.0.0.1"); });
        ann_tok = a.access_token;
        ann_refresh = a.refresh_token;
    }
};

// Compares the whole body as text, so an extra field or another key order fails too.
// nlohmann::json sorts its keys, which gives error before message.
void expect_error(const test::HttpResponse& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"error", code}, {"message", message}}).dump());
}

// The order is by byte value of the name, with deleted accounts after the live ones; a disabled
// account still counts as live.
TEST(AdminUsers, ListsEveryAccountLiveFirstByName) {
    Live l;
    // Names that differ in their second character, added out of order. By byte value '-' (2D)
    // comes before '.' (2E), '0' (30), '_' (5F) and 'b' (62), which gives a-b, a.b, a0, a_b, ab.
    for (const char* n : {"ab", "a_b", "a0", "a.b", "a-b"}) add_user(l.db, n);
    const auto gone = add_user(l.db, "aaa");
    l.db.run_sync([&](Tx& tx) {
        // By name alone "aaa" would come between "a_b" and "ab"; being deleted moves it to the
        // very end.
        tx.exec("UPDATE users SET deleted_at = 1, disabled = 1 WHERE id = ?1", Params{gone});
        tx.exec("UPDATE users SET disabled = 1 WHERE username = 'ab'");
    });
    expect_error(l.srv.get("/api/admin/users"), 401, "unauthorized", "authentication required");
    expect_error(l.srv.get("/api/admin/users", test::bearer(l.ann_tok)), 403, "forbidden", "server administrators only");
    // The limit has no effect on this list: eight accounts are expected although one was asked
    // for.
    auto r = l.srv.get("/api/admin/users?limit=1", test::bearer(l.root_tok));
    ASSERT_EQ(r.status, 200) << r.body;
    // ordered_json keeps the keys as they arrived, which the comparison of key order below depends
    // on; plain json would sort them.
    const auto list = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> names;
    for (const auto& u : list) names.push_back(u["username"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.b", "a0", "a_b", "ab", "ann", "root", "aaa"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "email", "is_admin", "created_at",
                                               "email_verified", "avatar_url", "muted_until", "disabled",
                                               "last_seen_at", "deleted"}));
    // Index 4 is "ab", disabled but not deleted; index 7 is "aaa", the deleted one.
    EXPECT_EQ(list[4]["disabled"], true);
    EXPECT_EQ(list[4]["deleted"], false);
    EXPECT_EQ(list[7]["deleted"], true);
    EXPECT_TRUE(list[6]["last_seen_at"].is_number());  // root has a session
    EXPECT_TRUE(list[0]["last_seen_at"].is_null());
}

// Each refusal is tried first and must leave no audit row; then one accepted request must cut off
// both of the user's tokens.
TEST(AdminUsers, DisablingEndsSessionsAndIsAudited) {
    Live l;
    const std::string path = "/api/admin/users/" + l.ann + "/disable";
    expect_error(l.srv.request("POST", path), 401, "unauthorized", "authentication required");
    expect_error(l.srv.request("POST", path, test::bearer(l.ann_tok)), 403, "forbidden", "server administrators only");
    expect_error(l.srv.request("POST", "/api/admin/users/" + l.ann + "/disable", test::bearer(l.ann_tok)), 403,
                 "forbidden", "server administrators only");
    expect_error(l.srv.request("POST", "/api/admin/users/" + l.root + "/disable", test::bearer(l.root_tok)), 400,
                 "bad_request", "you cannot disable yourself");
    expect_error(l.srv.request("POST", "/api/admin/users/nobody/disable", test::bearer(l.root_tok)), 404, "not_found",
                 "not found");
    // The administrator's own id in capitals is answered with 404 and not with the "cannot disable
    // yourself" refusal, so ids are matched with their case.
    std::string upper = l.root;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_error(l.srv.request("POST", "/api/admin/users/" + upper + "/disable", test::bearer(l.root_tok)), 404,
                 "not_found", "not found");
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.disable_user'"), 0);

    // Shows that the token worked just before, so the 401 after disabling can only come from the
    // disabling.
    EXPECT_EQ(l.srv.get("/api/me", test::bearer(l.ann_tok)).status, 200);
    auto done = l.srv.request("POST", path, test::bearer(l.root_tok));
    EXPECT_EQ(done.status, 204);
    EXPECT_TRUE(done.body.empty());
    EXPECT_EQ(l.srv.get("/api/me", test::bearer(l.ann_tok)).status, 401);
    // The refresh token must fail as well, otherwise the user could obtain a new access token and
    // carry on.
    auto refreshed = l.srv.request("POST", "/api/auth/refresh", {{"content-type", "application/json"}},
                                   nlohmann::json({{"refresh_token", l.ann_refresh}}).dump());
    EXPECT_EQ(refreshed.status, 401);
    EXPECT_EQ(live_sessions(l.db, l.ann), 0);
    // The target is the disabled user and user_id the administrator who acted. Mixing up the two
    // parameters would make the count 0.
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.disable_user' AND target = ?1 "
                                "AND user_id = ?2 AND team_id IS NULL AND detail IS NULL AND ip = '127.0.0.1'",
                          Params{l.ann, l.root}),
              1);
    // Again: 204 and another row.
    EXPECT_EQ(l.srv.request("POST", path, test::bearer(l.root_tok)).status, 204);
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.disable_user'"), 2);
}

TEST(AdminAudit, NewestFirstWithClampedLimit) {
    Live l;
    // Five rows with times 0 to 4. Odd ones belong to ann and even ones have no user, so newest
    // first gives row 4 without a user name and then row 3 with "ann".
    l.db.run_sync([&](Tx& tx) {
        for (int i = 0; i < 5; ++i)
            tx.exec("INSERT INTO audit (at, user_id, team_id, action, target, ip, detail) "
                    "VALUES (?1, ?2, NULL, ?3, NULL, 'ip', NULL)",
                    Params{i, i % 2 ? SqlValue(l.ann) : SqlValue(), "test.row" + std::to_string(i)});
    });
    // Query refusals come before the administrator gate.
    for (const char* q : {"?limit=abc", "?limit=1&limit=2", "?limit=99999999999999999999"}) {
        // Ann is signed in but no administrator, so a 400 instead of 403 shows that the query is
        // parsed before the role is checked.
        auto r = l.srv.get(std::string("/api/admin/audit") + q, test::bearer(l.ann_tok));
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
    }
    expect_error(l.srv.get("/api/admin/audit", test::bearer(l.ann_tok)), 403, "forbidden", "server administrators only");
    // The same bad query without a token gives 401. Together with the cases above, the order is
    // sign-in, query, administrator role.
    EXPECT_EQ(l.srv.get("/api/admin/audit?limit=abc").status, 401);

    auto all = nlohmann::ordered_json::parse(l.srv.get("/api/admin/audit", test::bearer(l.root_tok)).body);
    // Exactly the rows inserted above: the direct setup in Live wrote no audit entries, and the
    // refused requests added none.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]["action"], "test.row4");
    EXPECT_EQ(all[4]["action"], "test.row0");
    EXPECT_TRUE(all[0]["user_id"].is_null());
    EXPECT_TRUE(all[0]["username"].is_null());
    EXPECT_EQ(all[1]["username"], "ann");
    // Zero and negative limits are raised to 1 instead of being refused or returning an empty
    // list.
    for (const char* q : {"?limit=1", "?limit=0", "?limit=-7"}) {
        auto one = nlohmann::json::parse(l.srv.get(std::string("/api/admin/audit") + q, test::bearer(l.root_tok)).body);
        ASSERT_EQ(one.size(), 1u) << q;
        EXPECT_EQ(one[0]["action"], "test.row4") << q;
    }
    // Reading adds no row.
    EXPECT_EQ(test::count(l.db, "SELECT COUNT(*) FROM audit"), 5);
    struct Case {
        std::optional<std::int64_t> in;
        std::int64_t out;
    };
    // No limit means 200; other values are held within 1 to 5000, so 5001 becomes 5000 and -5
    // becomes 1. The two int64 extremes check that the clamping does not overflow.
    for (const auto& c : std::vector<Case>{{std::nullopt, 200}, {0, 1}, {-5, 1}, {1, 1}, {5000, 5000}, {5001, 5000},
                                           {INT64_MAX, 5000}, {INT64_MIN, 1}})
        EXPECT_EQ(routes::admin::audit_limit(c.in), c.out);
}

// Fragments of the API description are compared as dumped text, so key order and wording count. A
// change to the AdminUser schema or to the limit parameter has to be repeated here.
TEST(AdminDoc, OperationsAndAdminUserSchema) {
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    const auto& p = doc["paths"];
    EXPECT_EQ(p["/api/admin/users"]["get"]["operationId"], "users");
    EXPECT_EQ(p["/api/admin/users"]["get"]["tags"], nlohmann::json::array({"admin"}));
    EXPECT_EQ(p["/api/admin/users/{uid}/disable"]["post"]["operationId"], "disable_user");
    EXPECT_EQ(p["/api/admin/audit"]["get"]["parameters"].dump(),
              R"([{"name":"limit","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}}])");
    EXPECT_EQ(doc["components"]["schemas"]["AdminUser"].dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/User"},{"type":"object","required":["disabled","deleted"],)"
              R"("properties":{"deleted":{"type":"boolean","description":"A deleted account (tombstone, ROVER-ozudi §11.7)."},)"
              R"("disabled":{"type":"boolean"},"last_seen_at":{"type":["integer","null"],"format":"int64"}}}]})");
}

// ---------------------------------------------------------------------------------------------
// The admin command

struct Cli {
    // The temporary directory exists, but "data" inside it does not, so a test can tell whether
    // the command created it. dir must be declared first because data is built from its path.
    test::TempDir dir;
    std::string data = (dir.path() / "data").string();

    // Starts the real executable with its own environment settings. An empty password string still
    // sets the variable, which is different from passing none.
    test::ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> password = std::nullopt) {
        test::ProcessOptions o;
        o.env["ZD_REVEV_DATA_DIR"] = data;
        if (password) o.env["ZD_REVEV_ADMIN_PASSWORD"] = *password;
        return test::run_process(ZD_REVEV_EXE, args, o);
    }
    // The command with its standard input from a shell pipe.
    test::ProcessResult piped(const std::string& input, const std::string& args) {
        // The input becomes the format string of printf inside single quotes, so escapes such as
        // \r are converted by printf. A single quote or a percent sign in the input would change
        // the command and must not be used. No password variable is set here, which is what makes
        // the command prompt.
        test::ProcessOptions o;
        o.env["ZD_REVEV_DATA_DIR"] = data;
        return test::run_process("/bin/sh", {"-c", "printf '" + input + "' | '" + std::string(ZD_REVEV_EXE) + "' " + args}, o);
    }
    // Opens a new connection on each call. The file appears only once a command has created the
    // data directory, or when this call does so itself.
    Db db() { return Db::open(fs::path(data) / "zd-revev.sqlite3"); }
};

// Wrong usage exits with 2 and prints to standard error only. Commands are matched with their
// case, an option needs its value, and an option may not be given twice.
TEST(AdminCli, UsageErrorsBeforeAnythingIsOpened) {
    Cli c;
    for (const auto& args : std::vector<std::vector<std::string>>{{"admin"},
                                                                    {"admin", "list", "extra"},
                                                                    {"admin", "create"},
                                                                    {"admin", "Create", "x"},
                                                                    {"admin", "list", "--email"},
                                                                    {"admin", "--email", "--team", "x", "list"},
                                                                    {"admin", "list", "--note", "a", "--note", "b"}}) {
        auto r = c.run(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_TRUE(r.err.starts_with("usage:\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Arguments are checked before the data directory is touched, so after all these runs it must
    // still be missing.
    EXPECT_FALSE(fs::exists(c.data));
}

// Messages repeat the name as typed, while the account is stored under its normalised form.
TEST(AdminCli, CreatePromoteAndPasswordSources) {
    Cli c;
    auto made = c.run({"admin", "create", "Alice"}, kGoodPw);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "administrator Alice created\n");
    // The leading blank is echoed, which explains the two spaces in "existing user  alice". The
    // password differs by one character so that the check below can tell the reset from the first
    // one.
    auto again = c.run({"admin", "create", " alice"}, kGoodPw + "!");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "existing user  alice promoted to administrator (password reset)\n");
    {
        Db db = c.db();
        EXPECT_TRUE(auth::verify_password(kGoodPw + "!", account(db, "alice").pw_hash));
    }
    // A variable that is present but empty is used as the password and fails the length rule. No
    // prompt appears, since standard error holds the refusal alone.
    auto empty = c.run({"admin", "create", "bob"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "zd-cloud: password must be 10-256 characters\n");
    EXPECT_EQ(empty.out, "");

    // From the prompt: trailing CR and LF go, trailing spaces stay.
    auto typed = c.piped("typed password  \\r\\n", "admin create carol");
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(typed.err, "password (10-256 characters), then Enter:\n");
    EXPECT_EQ(typed.out, "administrator carol created\n");
    Db db = c.db();
    EXPECT_TRUE(auth::verify_password("typed password  ", account(db, "carol").pw_hash));
    auto short_typed = c.piped("short\\n", "admin create dora");
    EXPECT_EQ(short_typed.status, 1);
    // The prompt is written to standard error before the refusal, so only the end of the text is
    // compared.
    EXPECT_TRUE(short_typed.err.ends_with("zd-cloud: password must be 10-256 characters\n")) << short_typed.err;
}

// A generated password is printed because it is shown nowhere else in the run, whereas one from
// the environment is only named by its source.
TEST(AdminCli, BootstrapLinesAndConflict) {
    Cli c;
    auto first = c.run({"admin", "bootstrap", "Root", "--email", "root@example.org"});
    EXPECT_EQ(first.status, 0) << first.err;
    // The password is cut out after this prefix, so the test must stop here if the text differs.
    ASSERT_TRUE(first.out.starts_with("administrator Root created\npassword: ")) << first.out;
    const std::string pw = first.out.substr(std::string("administrator Root created\npassword: ").size());
    EXPECT_EQ(pw.size(), 25u);  // 24 characters and the line feed
    {
        Db db = c.db();
        // Takes the 24 characters without the line feed, then shows that the printed password
        // really opens the account.
        EXPECT_TRUE(auth::verify_password(pw.substr(0, 24), account(db, "root").pw_hash));
        EXPECT_EQ(account(db, "root").email, "root@example.org");
    }
    auto second = c.run({"admin", "bootstrap", "Root"});
    EXPECT_EQ(second.out, "administrator Root already exists: nothing to do\n");
    EXPECT_EQ(second.status, 0);
    auto env = c.run({"admin", "bootstrap", "sam"}, kGoodPw);
    EXPECT_EQ(env.out, "administrator sam created (password from ZD_REVEV_ADMIN_PASSWORD)\n");
    {
        // Adds an ordinary account in its own scope, so this connection is closed again before the
        // next command starts.
        Db db = c.db();
        add_user(db, "bob");
    }
    auto bob = c.run({"admin", "bootstrap", "bob"});
    EXPECT_EQ(bob.status, 1);
    EXPECT_EQ(bob.err, "zd-cloud: bob exists and is not an administrator; use `admin create` to promote\n");
    // Same address as root's in other capitals. It counts as taken because the bootstrap of root
    // recorded it as verified.
    auto taken = c.run({"admin", "bootstrap", "tom", "--email", "ROOT@example.org"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "zd-cloud: this email belongs to another account\n");
}

// The list command must work while a server has the same database open.
TEST(AdminCli, ListWhileAServerRunsOnTheDataDirectory) {
    // The server creates its administrator from these two variables at start-up, so "boss" is in
    // the table before any row is added here.
    test::TestServer srv{{.env = {{"ZD_REVEV_ADMIN_USER", "Boss"}, {"ZD_REVEV_ADMIN_PASSWORD", kGoodPw}}}};
    {
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        add_user(db, "zed");
        const auto gone = add_user(db, "deleted-1234");
        db.run_sync([&](Tx& tx) {
            tx.exec("UPDATE users SET email = 'zed@example.org', email_verified_at = 1, disabled = 1, "
                    "display_name = 'Zed Ärger' WHERE username = 'zed'");
            tx.exec("UPDATE users SET deleted_at = 1, disabled = 1 WHERE id = ?1", Params{gone});
        });
    }
    test::ProcessOptions o;
    o.env["ZD_REVEV_DATA_DIR"] = srv.data_dir().string();
    // The role and hours are not valid values, yet list succeeds: it does not look at options it
    // has no use for.
    auto r = test::run_process(ZD_REVEV_EXE, {"admin", "list", "--role", "nonsense", "--hours", "x"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // Builds one expected line: five padded columns, each followed by a blank, and a last column
    // without padding.
    auto line = [](std::string a, std::string b, std::string c, std::string d, std::string e, std::string f) {
        auto pad = [](std::string s, std::size_t w) {
            std::size_t n = 0;
            // Counts characters instead of bytes by skipping UTF-8 continuation bytes, which have
            // the form 10xxxxxx. "Zed Ärger" is 10 bytes but 9 characters, so it gets 15 blanks to
            // reach 24.
            for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
            while (n++ < w) s += ' ';
            return s + ' ';
        };
        return pad(a, 24) + pad(b, 24) + pad(c, 32) + pad(d, 8) + pad(e, 6) + f + "\n";
    };
    // Here the order is by name alone: the deleted account stands between "boss" and "zed",
    // whereas the HTTP list puts deleted accounts last. A deleted account shows "deleted" although
    // it is disabled too.
    EXPECT_EQ(r.out, line("USERNAME", "DISPLAY NAME", "EMAIL", "VERIFIED", "ROLE", "STATUS") +
                         line("boss", "boss", "", "-", "admin", "active") +
                         line("deleted-1234", "deleted-1234", "", "-", "", "deleted") +
                         line("zed", "Zed \xC3\x84rger", "zed@example.org", "verified", "", "disabled"));
    // The start-up bootstrap created the configured administrator once.
    EXPECT_NE(srv.stderr_text().find("bootstrap administrator created"), std::string::npos) << srv.stderr_text();
}

// Listing a data directory that does not exist yet is no error; it exits with 0 and prints the
// column titles.
TEST(AdminCli, ListOfAnEmptyDatabaseIsTheHeader) {
    Cli c;
    auto r = c.run({"admin", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "USERNAME                 DISPLAY NAME             EMAIL                            VERIFIED ROLE   STATUS\n");
}

// The UTC date of a millisecond time, computed independently of the command.
std::string utc_day(std::int64_t ms) {
    // Whole seconds are enough for a date: 86400000 ms becomes 86400 s, which formats as
    // 1970-01-02.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Invitations from the command line: the default lifetime, the printed link, wrong usage (exit 2),
// refused rules (exit 1), and finally the accepted options as they are stored.
TEST(AdminCli, InviteLinesAndRefusals) {
    Cli c;
    // Takes the arguments by value because it puts "admin invite" in front of them.
    auto run = [&](std::vector<std::string> args) {
        test::ProcessOptions o;
        o.env["ZD_REVEV_DATA_DIR"] = c.data;
        o.env["ZD_REVEV_PUBLIC_URL"] = "https://sync.example.org";
        args.insert(args.begin(), {"admin", "invite"});
        return test::run_process(ZD_REVEV_EXE, args, o);
    };
    auto plain = run({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Hides zd::Row within this test, which is why the database callbacks below spell out zd::Row.
    struct Row {
        std::string id;
        std::int64_t created_at, expires_at;
        std::optional<std::string> email, team, role, by;
        std::string note;
    };
    // Reads the stored invitations anew at each call. Sorting by rowid gives the order of
    // insertion, so index 0 is the plain one and later ones follow.
    auto invites = [&] {
        Db db = c.db();
        return db.run_sync([](Tx& tx) {
            return tx.rows("SELECT id, created_at, expires_at, email, team_id, role, note, created_by FROM email_tokens "
                           "WHERE kind = 'invite' ORDER BY rowid",
                           Params{}, [](const zd::Row& r) {
                               // The last two columns are taken in reverse, because created_by is
                               // selected after note while the struct has by before note.
                               return Row{r.text(0), r.i64(1), r.i64(2), r.opt_text(3), r.opt_text(4), r.opt_text(5),
                                          r.opt_text(7), r.text(6)};
                           });
        });
    };
    auto rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    // Without --hours an invitation lasts 168 hours, which is 604800000 ms or seven days.
    EXPECT_EQ(rows[0].expires_at - rows[0].created_at, 168LL * 3600 * 1000);
    const std::string head = "invite " + rows[0].id + " (expires " + utc_day(rows[0].expires_at) + ")\n";
    ASSERT_TRUE(plain.out.starts_with(head + "https://sync.example.org/account/invite?token=")) << plain.out;
    // The address up to "token=" is 46 characters long: 24 for the public URL and 22 for the path
    // and query name. The 47 also takes off the closing line feed, leaving just the token.
    const std::string token = plain.out.substr(head.size() + 46, plain.out.size() - head.size() - 47);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(utc_day(rows[0].expires_at), utc_day(db::now_ms() + 7LL * 86400000)) << "seven days ahead";
    {
        Db db = c.db();
        // Looks the printed token up as the server would and expects the row just stored, so the
        // link and the invitation belong together.
        auto peeked = db.run_sync([&](Tx& tx) { return tokens::peek(tx, token); });
        ASSERT_TRUE(peeked);
        EXPECT_EQ(peeked->id, rows[0].id);
        EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.invite' AND user_id IS NULL AND "
                                  "ip = 'cli'"),
                  1);
    }

    // Usage errors: a role that is not one, hours that are not an integer.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--role", "boss"}, {"--role", "Owner"}, {"--hours", "abc"}, {"--hours", ""}, {"--hours", "1.5"},
             {"--hours", "99999999999999999999"}, {"--hours", "- 1"}}) {
        auto r = run(args);
        // Exit 2 marks text that cannot be read as a role or an integer, including a number too
        // large for 64 bits. Role names are matched with their case.
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_TRUE(r.err.starts_with("usage:\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Refusals of the invitation rules store nothing.
    {
        Db db = c.db();
        add_user(db, "owner");
        // Inserts a shared team directly, so that a valid --team exists for the cases below.
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('t1', 'Studio', 0, 1)"); });
    }
    // The id has to be read from the database since the test did not choose it. It serves to show
    // that an invitation may name shared teams only.
    const std::string personal = [&] {
        Db db = c.db();
        return db.run_sync([](Tx& tx) {
            return tx.row("SELECT id FROM teams WHERE personal = 1", Params{}, [](const zd::Row& r) { return r.text(0); })
                .value_or("");
        });
    }();
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // These arguments are well formed but break a rule, so they exit with 1 and a message. The
    // hours 0 and 2161 lie just outside the range of 1-2160, and -5 is a readable integer, hence
    // no usage error. The note is one character over its limit.
    const std::vector<Refusal> refusals{
        {{"--hours", "0"}, "expires_in_h must be 1-2160"},
        {{"--hours", "2161"}, "expires_in_h must be 1-2160"},
        {{"--hours", "-5"}, "expires_in_h must be 1-2160"},
        {{"--email", "not an address"}, "invalid email"},
        {{"--team", "t1", "--role", "owner"}, "an invite cannot grant ownership"},
        {{"--team", "nope"}, "team_id: no such shared team"},
        {{"--team", personal}, "team_id: no such shared team"},
        {{"--note", std::string(501, 'n')}, "text longer than 500 characters"},
    };
    for (const auto& f : refusals) {
        auto r = run(f.args);
        EXPECT_EQ(r.status, 1) << f.message;
        EXPECT_EQ(r.err, "zd-cloud: " + f.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Only the first, plain invitation is stored; neither usage errors nor refusals added a row.
    EXPECT_EQ(invites().size(), 1u);

    // Every option: a shared team with its role, a blank address counts as none, the role without a
    // team is dropped, "+" before the hours is a sign.
    auto full = run({"--email", "new@example.org", "--team", "t1", "--role", "viewer", "--hours", "+1", "--note", "  hi  "});
    EXPECT_EQ(full.status, 0) << full.err;
    // The role "owner" was refused together with a team, but passes here because no team is given
    // and the role is dropped. 2160 hours is the longest lifetime allowed.
    auto blank = run({"--email", "  ", "--role", "owner", "--hours", "2160"});
    EXPECT_EQ(blank.status, 0) << blank.err;
    rows = invites();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].email, "new@example.org");
    EXPECT_EQ(rows[1].team, "t1");
    EXPECT_EQ(rows[1].role, "viewer");
    EXPECT_EQ(rows[1].note, "hi");
    // One hour, from "+1", is 3600000 ms.
    EXPECT_EQ(rows[1].expires_at - rows[1].created_at, 3600000);
    EXPECT_EQ(rows[2].email, std::nullopt);
    EXPECT_EQ(rows[2].role, std::nullopt);
    EXPECT_EQ(rows[2].expires_at - rows[2].created_at, 2160LL * 3600000);
    EXPECT_TRUE(full.out.starts_with("invite " + rows[1].id + " (expires " + utc_day(rows[1].expires_at) + ")\n"));
    // Mail is not configured: nothing is queued.
    Db db = c.db();
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM mail_outbox"), 0);
}

// Links made by the command must open on a server that is already running on the same data
// directory.
TEST(AdminCli, LinksAndInvitationsWhileAServerRuns) {
    // The public URL is given to the server here and to the command in run below, so both use the
    // same base for links.
    test::TestServer srv{{.env = {{"ZD_REVEV_PUBLIC_URL", "https://sync.example.org"}}}};
    std::string bob;
    {
        Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
        bob = add_user(db, "bob");
        add_user(db, "nomail");
        const auto gone = add_user(db, "gone");
        db.run_sync([&](Tx& tx) {
            tx.exec("UPDATE users SET email = 'bob@example.org' WHERE id = ?1", Params{bob});
            // The deleted user gets an address as well, so the "not found" for it comes from the
            // deletion and not from a missing address.
            tx.exec("UPDATE users SET deleted_at = 1, disabled = 1, email = 'g@example.org' WHERE id = ?1", Params{gone});
        });
    }
    auto run = [&](const std::vector<std::string>& args) {
        test::ProcessOptions o;
        o.env["ZD_REVEV_DATA_DIR"] = srv.data_dir().string();
        o.env["ZD_REVEV_PUBLIC_URL"] = "https://sync.example.org";
        return test::run_process(ZD_REVEV_EXE, args, o);
    };
    // The printed link opens its page on the running server.
    struct Link {
        std::vector<std::string> args;
        std::string prefix;
        std::string shown;
    };
    // The name is matched without regard to case, and reset-link ignores the unreadable hours,
    // which only matter to invite.
    for (const Link& l : {Link{{"admin", "verify-link", "BOB"}, "https://sync.example.org/account/verify?token=",
                               "<strong>bob@example.org</strong>"},
                          Link{{"admin", "reset-link", "bob", "--hours", "x"}, "https://sync.example.org/account/reset?token=",
                               "<strong>bob</strong>"},
                          Link{{"admin", "invite"}, "https://sync.example.org/account/invite?token=", "Create your account"}}) {
        auto r = run(l.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The link is searched for because invite prints a line with id and expiry first. The
        // other two commands must print it at position 0.
        const auto at = r.out.find(l.prefix);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n"));
        if (l.args[1] != "invite") EXPECT_EQ(at, 0u);
        // Removes the public host, since the test server is reached at its own address, and keeps
        // the path with the token. The next line drops the closing line feed.
        const std::string path = r.out.substr(at + std::string("https://sync.example.org").size());
        auto page = srv.get(path.substr(0, path.size() - 1));
        EXPECT_EQ(page.status, 200) << path;
        // A page with status 200 could still be the wrong one, so the text expected for this link
        // is looked for as well.
        EXPECT_NE(page.body.find(l.shown), std::string::npos) << page.body;
    }
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& f : std::vector<Refusal>{
             {{"admin", "verify-link", "nomail"}, "zd-cloud: the user has no email address\n"},
             {{"admin", "verify-link", " bob"}, "zd-cloud: not found\n"},
             {{"admin", "reset-link", "ghost"}, "zd-cloud: not found\n"},
             {{"admin", "reset-link", "gone"}, "zd-cloud: not found\n"},
             {{"admin", "verify-link", "gone"}, "zd-cloud: not found\n"}}) {
        // " bob" is not found although "BOB" was: these commands ignore case but do not trim,
        // unlike admin create.
        auto r = run(f.args);
        EXPECT_EQ(r.status, 1) << f.args[2];
        EXPECT_EQ(r.err, f.err);
        EXPECT_EQ(r.out, "");
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"admin", "verify-link"}, {"admin", "reset-link", "a", "b"}, {"admin", "invite", "x"}, {"admin", "Invite"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("usage:\n"));
    }
    Db db = Db::open(srv.data_dir() / "zd-revev.sqlite3");
    // The audit row names the user by id, not by name. Only one row exists because the refused
    // verify-link calls wrote none for bob.
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.verify_link' AND target = ?1 AND "
                              "user_id IS NULL AND ip = 'cli'",
                          Params{bob}),
              1);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.reset_link' AND ip = 'cli'"), 1);
    // A reset link lasts 24 hours, which is 86400000 ms; the verify link checked next lasts 48
    // hours, 172800000 ms, and its row also keeps the address it was made for.
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset' AND user_id = ?1 AND "
                              "expires_at - created_at = 86400000",
                          Params{bob}),
              1);
    EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify' AND user_id = ?1 AND "
                              "expires_at - created_at = 172800000 AND email = 'bob@example.org'",
                          Params{bob}),
              1);
    // The server must still stop with status 0 after other processes have written to its database.
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace zd
