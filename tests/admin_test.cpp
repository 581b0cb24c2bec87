#include "routes/admin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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

namespace zd {
namespace {

namespace fs = std::filesystem;
using routes::admin::BootstrapOutcome;
using routes::admin::Promote;

const std::string kGoodPw = "correct horse 42";

// Sets ZD_REVEV_ADMIN_PASSWORD (or removes it) for one scope of an in-process test.
struct EnvPassword {
    explicit EnvPassword(const std::optional<std::string>& value) {
        if (value) ::setenv("ZD_REVEV_ADMIN_PASSWORD", value->c_str(), 1);
        else ::unsetenv("ZD_REVEV_ADMIN_PASSWORD");
    }
    ~EnvPassword() { ::unsetenv("ZD_REVEV_ADMIN_PASSWORD"); }
};

template <class F>
std::pair<int, std::string> refusal(F&& f) {
    try {
        f();
    } catch (const ApiError& e) {
        return {e.status(), e.message()};
    }
    return {0, ""};
}

std::string add_user(Db& db, const std::string& name, bool admin = false) {
    return db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", admin); });
}

struct Account {
    bool exists = false;
    bool is_admin = false, disabled = false, deleted = false;
    std::string pw_hash;
    std::optional<std::string> email;
    bool verified = false;
};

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

std::int64_t live_sessions(Db& db, const std::string& uid) {
    return test::count(db, "SELECT COUNT(*) FROM sessions WHERE user_id = ?1 AND revoked = 0", Params{uid});
}

// ---------------------------------------------------------------------------------------------
// create_admin

TEST(AdminCreate, CreatesWithAuditAndChecksNameThenPassword) {
    test::TestState t;
    AppState& s = t.state();
    EXPECT_TRUE(routes::admin::create_admin(s, "  Root.Admin ", kGoodPw));
    const auto a = account(s.db, "root.admin");
    EXPECT_TRUE(a.exists && a.is_admin && !a.disabled);
    EXPECT_TRUE(auth::verify_password(kGoodPw, a.pw_hash));
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.bootstrap' AND target = 'root.admin' "
                                "AND detail = 'created' AND ip = 'local' AND user_id IS NULL AND team_id IS NULL"),
              1);
    // Its personal team exists.
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM members m JOIN users u ON u.id = m.user_id "
                                "WHERE u.username = 'root.admin' AND m.role = 'owner'"),
              1);

    std::string ten_two_byte, long256;
    for (int i = 0; i < 10; ++i) ten_two_byte += "\xC3\xA9";
    for (int i = 0; i < 256; ++i) long256 += "\xC3\xA9";
    struct Case {
        std::string name, pw;
        std::string message;  // empty: accepted
    };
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
        if (!c.message.empty()) EXPECT_FALSE(account(s.db, c.name).exists) << c.name;
    }
}

// Promotion resets the password, so the sessions opened under the old one end with it.
TEST(AdminCreate, PromotionReenablesResetsPasswordAndEndsSessions) {
    test::TestState t;
    AppState& s = t.state();
    const std::string uid = add_user(s.db, "bob");
    s.db.run_sync([&](Tx& tx) {
        auth::create_session(tx, *s.config, uid, "127.0.0.1");
        auth::create_session(tx, *s.config, uid, "127.0.0.1");
        tx.exec("UPDATE users SET disabled = 1, email = 'b@x.org' WHERE id = ?1", Params{uid});
    });
    ASSERT_EQ(live_sessions(s.db, uid), 2);
    EXPECT_FALSE(routes::admin::create_admin(s, "BOB", kGoodPw));
    const auto a = account(s.db, "bob");
    EXPECT_TRUE(a.is_admin);
    EXPECT_FALSE(a.disabled);
    EXPECT_TRUE(auth::verify_password(kGoodPw, a.pw_hash));
    EXPECT_EQ(a.email, "b@x.org");
    EXPECT_EQ(live_sessions(s.db, uid), 0);
    EXPECT_EQ(test::count(s.db, "SELECT COUNT(*) FROM audit WHERE action = 'admin.bootstrap' AND detail = 'promoted'"), 1);

    // Creation only: an existing account is refused and left as it was.
    add_user(s.db, "carol");
    EXPECT_EQ(refusal([&] { routes::admin::create_admin(s, "carol", kGoodPw, Promote::Never); }).first, 409);
    EXPECT_FALSE(account(s.db, "carol").is_admin);
}

// A deleted account's name is never brought back to life, whichever path asks.
TEST(AdminCreate, DeletedAccountIsNotRevived) {
    test::TestState t;
    AppState& s = t.state();
    const std::string uid = add_user(s.db, "gone");
    s.db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET disabled = 1, deleted_at = 5, pw_hash = '!' WHERE id = ?1", Params{uid});
    });
    EXPECT_EQ(refusal([&] { routes::admin::create_admin(s, "gone", kGoodPw); }),
              std::pair(409, std::string("gone belongs to a deleted account")));
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "gone", std::nullopt); }).first, 409);
    const auto a = account(s.db, "gone");
    EXPECT_TRUE(a.deleted && a.disabled && !a.is_admin);
    EXPECT_EQ(a.pw_hash, "!");
}

// ---------------------------------------------------------------------------------------------
// Start-up bootstrap

TEST(AdminBootstrap, StartUpCases) {
    struct Case {
        std::string what;
        std::optional<std::string> env;
        std::function<void(Db&)> before;
        // Expected afterwards.
        bool is_admin;
        bool password_is_env;
        int status;  // of a refusal; 0 for none
    };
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
        test::TestState t([](Config& cfg) { cfg.admin_user = "Root"; });
        AppState& s = t.state();
        c.before(s.db);
        EnvPassword env(c.env);
        EXPECT_EQ(refusal([&] { routes::admin::bootstrap_admin(s); }).first, c.status) << c.what;
        const auto a = account(s.db, "root");
        EXPECT_EQ(a.is_admin, c.is_admin) << c.what;
        EXPECT_EQ(a.exists && auth::verify_password(kGoodPw, a.pw_hash), c.password_is_env) << c.what;
    }
}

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
        EXPECT_EQ(first.password.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const auto a = account(s.db, "alice");
        EXPECT_TRUE(a.is_admin);
        EXPECT_TRUE(auth::verify_password(first.password, a.pw_hash));
        EXPECT_EQ(a.email, "alice@example.org");
        EXPECT_TRUE(a.verified);
        // Again, with another address: nothing changes.
        EXPECT_EQ(routes::admin::bootstrap_cli(s, "alice", std::string_view("new@example.org")).kind,
                  BootstrapOutcome::Kind::AlreadyAdmin);
        EXPECT_EQ(account(s.db, "alice").email, "alice@example.org");
    }
    {
        EnvPassword env(kGoodPw);
        EXPECT_EQ(routes::admin::bootstrap_cli(s, "dave", std::nullopt).kind, BootstrapOutcome::Kind::CreatedFromEnv);
        EXPECT_TRUE(auth::verify_password(kGoodPw, account(s.db, "dave").pw_hash));
    }
    EnvPassword env(std::nullopt);
    add_user(s.db, "bob");
    EXPECT_EQ(refusal([&] { routes::admin::bootstrap_cli(s, "Bob", std::string_view("b@example.org")); }),
              std::pair(409, std::string("bob exists and is not an administrator; use `admin create` to promote")));
    EXPECT_FALSE(account(s.db, "bob").email.has_value());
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
    EXPECT_EQ(account(s.db, "frank").email, "taken@example.ORG");
}

}  // namespace
}  // namespace zd
