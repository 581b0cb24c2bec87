// Accounts and sessions over HTTP against the real server: registration, sign-in, refresh with
// rotation and reuse detection, sign-out, the caller's record, password change, invitations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/auth.hpp"
#include "db.hpp"
#include "routes/auth.hpp"
#include "support/server.hpp"
#include "tokens.hpp"

namespace {

using nlohmann::json;
using zd::Params;
using zd::Row;
using zd::Tx;
using zd::test::bearer;
using zd::test::HeaderList;
using zd::test::HttpResponse;
using zd::test::ServerOptions;
using zd::test::TestServer;

// At 21 characters this fits the 10-256 range the server enforces. register_ok sets it and
// login_ok defaults to it, so an account made by one can sign in through the other.
constexpr const char* kPassword = "correct horse battery";
const HeaderList kJson{{"content-type", "application/json"}};

// Rate limits out of the way: these tests send many sign-ins from one address.
ServerOptions options(std::optional<std::string> toml = std::nullopt) {
    // Without a toml argument config_toml stays empty and just the two limits are overridden.
    // Tests that need another setting pass a line of TOML and start their own server.
    ServerOptions o;
    o.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}};
    o.config_toml = std::move(toml);
    return o;
}

// The headers are taken by value, so putting the content type in front changes a local copy. A
// caller's bearer header follows it. dump() throws on text that is not valid UTF-8, so bodies must
// hold whole UTF-8 sequences.
HttpResponse post(const TestServer& srv, const std::string& path, const json& body, HeaderList headers = {}) {
    headers.insert(headers.begin(), kJson.begin(), kJson.end());
    return srv.request("POST", path, headers, body.dump());
}

// Callers often pass a json value straight in. It converts to std::string and throws if it is not
// a string, so a missing token ends the test there instead of being sent as an empty one.
int me_status(const TestServer& srv, const std::string& access) { return srv.get("/api/me", bearer(access)).status; }

// Parsing throws when the body is not JSON, as with the plain-text refusals, so check the status
// before calling this on a response that may have failed.
json body_of(const HttpResponse& r) { return json::parse(r.body); }

// Checks status, code and message together. The failures are non-fatal, so a loop over cases goes
// on to the next one, and `what` tells in the output which case broke.
void expect_error(const HttpResponse& r, int status, const std::string& code, const std::string& message,
                  const std::string& what = {}) {
    EXPECT_EQ(r.status, status) << what << " " << r.body;
    // With another status the body may be plain text or empty, and parsing it would throw and hide
    // the status mismatch just reported.
    if (r.status != status) return;
    auto b = body_of(r);
    EXPECT_EQ(b["error"], code) << what;
    EXPECT_EQ(b["message"], message) << what;
}

// Pins one code and one message for every 401 checked through it, so a test using this also proves
// that the answer does not give the reason for the refusal.
void expect_unauthorized(const HttpResponse& r, const std::string& what = {}) {
    expect_error(r, 401, "unauthorized", "authentication required", what);
}

// The extra fields are copied first and the name and password written over them, so `extra` can
// add an email or an invite but cannot replace those two.
json register_ok(const TestServer& srv, const std::string& username, json extra = json::object()) {
    json body = extra;
    body["username"] = username;
    body["password"] = kPassword;
    auto r = post(srv, "/api/auth/register", body);
    // ASSERT macros need a function returning void, so a failed registration is reported here and
    // the error body is still returned. The caller then usually stops at its first token or id
    // lookup.
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r);
}

json login_ok(const TestServer& srv, const std::string& username, const std::string& password = kPassword) {
    auto r = post(srv, "/api/auth/login", {{"username", username}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
}

// A second connection to the server's database, for arranging and inspecting rows.
zd::Db database(const TestServer& srv) { return zd::Db::open(srv.data_dir() / "zd-revev.sqlite3"); }

// The tests of this suite share one server and one database, and rows stay from test to test. Each
// test therefore registers usernames of its own, and a query without a user filter also sees what
// earlier tests wrote.
class Accounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = std::make_unique<TestServer>(options()); }
    // Destroys the server when the suite ends instead of leaving it to static destruction at
    // program exit.
    static void TearDownTestSuite() { srv_.reset(); }
    const TestServer& srv() { return *srv_; }
    static std::unique_ptr<TestServer> srv_;
};
// A static data member declared in the class still needs this one definition. It stays null until
// SetUpTestSuite runs.
std::unique_ptr<TestServer> Accounts::srv_;

// The input needs each kind of normalising: \"  Alice.B \" is trimmed and lowercased to
// \"alice.b\", the blank email becomes null, and the absent display name falls back to the
// username.
TEST_F(Accounts, RegisterAnswersTheSessionAndNormalisedRecord) {
    auto r = post(srv(), "/api/auth/register", {{"username", "  Alice.B "}, {"password", kPassword}, {"email", "   "}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Keys in their declared order.
    EXPECT_EQ(r.body.rfind("{\"access_token\":", 0), 0u) << r.body;
    auto b = body_of(r);
    // Plain json sorts its keys by name, so the order in which the server wrote them can be read
    // only through ordered_json.
    auto ordered = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "access_expires_at", "refresh_token",
                                              "refresh_expires_at", "user"}));
    EXPECT_EQ(b["access_token"].get<std::string>().size(), 43u);
    EXPECT_EQ(b["refresh_token"].get<std::string>().size(), 43u);
    // The refresh token has to outlive the access token, since it is what obtains a new pair once
    // the access token has expired.
    EXPECT_LT(b["access_expires_at"].get<std::int64_t>(), b["refresh_expires_at"].get<std::int64_t>());
    EXPECT_EQ(b["user"]["username"], "alice.b");
    EXPECT_EQ(b["user"]["display_name"], "alice.b");
    EXPECT_TRUE(b["user"]["email"].is_null());
    EXPECT_FALSE(b["user"]["email_verified"].get<bool>());

    auto me = srv().get("/api/me", bearer(b["access_token"]));
    ASSERT_EQ(me.status, 200) << me.body;
    // rfind with position 0 can match only at the start, so this is a starts-with test on the raw
    // text. The comparison after it works on parsed objects and would not notice a changed key
    // order.
    EXPECT_EQ(me.body.rfind("{\"id\":", 0), 0u);
    EXPECT_EQ(body_of(me), b["user"]);

    auto db = database(srv());
    // Registration also creates a personal team. The join finds it only if the new user is a
    // member, and the joined text checks its name and the user's role in one comparison.
    auto team = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT t.name, m.role FROM teams t JOIN members m ON m.team_id = t.id WHERE m.user_id = ?1 "
                      "AND t.personal = 1",
                      Params{b["user"]["id"].get<std::string>()},
                      [](const Row& row) { return row.text(0) + "/" + row.text(1); });
    });
    EXPECT_EQ(team, "alice.b/owner");
}

// Most cases break several rules at once, so the message returned shows which check runs first.
// The order pinned here is username, password, display name, email form, invitation, email
// conflict, username conflict.
TEST_F(Accounts, RegistrationRefusalsComeInTheirOrder) {
    register_ok(srv(), "taken");
    auto holder = register_ok(srv(), "holder", {{"email", "held@example.com"}});
    auto db = database(srv());
    db.run_sync([&](Tx& tx) {
        tx.exec("UPDATE users SET email_verified_at = 1 WHERE id = ?1", Params{holder["user"]["id"].get<std::string>()});
    });
    // One character over the limit of 64. In the same way the password 123456789 has nine
    // characters, one short of the minimum of ten.
    const std::string long_name(65, 'n');
    struct Case {
        json body;
        int status;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"username", "x"}, {"password", "short"}, {"email", "bad"}}, 400, "bad_request",
         "username must be 3-32 characters [a-z0-9_.-]"},
        {{{"username", "caf\xc3\xa9"}, {"password", kPassword}}, 400, "bad_request",
         "username must be 3-32 characters [a-z0-9_.-]"},
        {{{"username", "fresh"}, {"password", "123456789"}, {"display_name", long_name}, {"email", "bad"}}, 400,
         "bad_request", "password must be 10-256 characters"},
        {{{"username", "fresh"}, {"password", kPassword}, {"display_name", long_name}, {"email", "bad"}}, 400,
         "bad_request", "name must be 1-64 characters"},
        {{{"username", "fresh"}, {"password", kPassword}, {"email", "not an address"}, {"invite", "nope"}}, 400,
         "bad_request", "invalid email"},
        {{{"username", "fresh"}, {"password", kPassword}, {"invite", "unknown-invitation"}}, 410, "expired",
         "link expired"},
        {{{"username", "taken"}, {"password", kPassword}, {"email", "HELD@example.com"}}, 409, "conflict",
         "this email belongs to another account"},
        {{{"username", " TAKEN "}, {"password", kPassword}}, 409, "conflict", "username is taken"},
    };
    for (const auto& c : cases) expect_error(post(srv(), "/api/auth/register", c.body), c.status, c.code, c.message, c.body.dump());

    // An unverified address may be shared.
    register_ok(srv(), "share1", {{"email", "shared@example.com"}});
    register_ok(srv(), "share2", {{"email", "shared@example.com"}});
    // Body reader refusals come before any check, as plain text.
    auto missing = post(srv(), "/api/auth/register", {{"username", "fresh"}});
    // The JSON is well formed but lacks the required password, which gives 422 and not the 400 of
    // a failed check.
    EXPECT_EQ(missing.status, 422);
    // The body {} also lacks both required fields, so getting 415 instead of 422 shows that the
    // content type is looked at before the body.
    auto plain = srv().request("POST", "/api/auth/register", {{"content-type", "text/plain"}}, "{}");
    EXPECT_EQ(plain.status, 415);
}

TEST_F(Accounts, FailedSignInsLookTheSameAndAreAudited) {
    auto reg = register_ok(srv(), "dave");
    auto disabled = register_ok(srv(), "erin");
    const std::string dave_id = reg["user"]["id"];
    const std::string erin_id = disabled["user"]["id"];
    auto db = database(srv());
    // The account is disabled directly in the database, so its password is still right and only
    // the flag can cause the refusal.
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{erin_id}); });

    const std::string long_name(300, 'q');
    // A braced list is evaluated left to right, so the requests go out in this order and the audit
    // rows sorted by id line up with it. The reasons differ: unknown name, wrong password,
    // disabled account, over-long name, and an account id used as a name.
    std::vector<HttpResponse> refused = {
        post(srv(), "/api/auth/login", {{"username", "nobody"}, {"password", kPassword}}),
        post(srv(), "/api/auth/login", {{"username", "dave"}, {"password", "wrong password"}}),
        post(srv(), "/api/auth/login", {{"username", "erin"}, {"password", kPassword}}),
        post(srv(), "/api/auth/login", {{"username", long_name}, {"password", kPassword}}),
        // An address is never a sign-in name.
        post(srv(), "/api/auth/login", {{"username", dave_id}, {"password", kPassword}}),
    };
    for (const auto& r : refused) {
        expect_unauthorized(r);
        // Comparing whole bodies makes sure a client cannot tell an unknown name from a wrong
        // password or a disabled account.
        EXPECT_EQ(r.body, refused[0].body);
    }

    // user_id is optional because a sign-in under an unknown name has no account to be recorded
    // against.
    struct Audit {
        std::optional<std::string> user_id;
        std::string target;
    };
    // The query has no user filter, so the count of five holds only while no earlier test on the
    // shared server has had a sign-in refused. Tests that do so must stay below this one.
    auto rows = db.run_sync([](Tx& tx) {
        return tx.rows("SELECT user_id, target FROM audit WHERE action = 'auth.login_failed' ORDER BY id", Params{},
                       [](const Row& r) { return Audit{r.opt_text(0), r.text(1)}; });
    });
    ASSERT_EQ(rows.size(), 5u);
    // For an unknown name the audit row keeps the name that was tried and leaves the user null.
    // The two rows after it carry the account's id, although the client got the same answer.
    EXPECT_EQ(rows[0].user_id, std::nullopt);
    EXPECT_EQ(rows[0].target, "nobody");
    EXPECT_EQ(rows[1].user_id, dave_id);
    EXPECT_EQ(rows[2].user_id, erin_id);
    // The 300-character name is cut to 64 characters before it is stored.
    EXPECT_EQ(rows[3].target, std::string(64, 'q'));

    // Blanks and capitals are normalised; each sign-in is its own session.
    auto a = login_ok(srv(), "  DAVE ");
    auto b = login_ok(srv(), "dave");
    EXPECT_EQ(a["user"]["id"], dave_id);
    EXPECT_NE(a["access_token"], b["access_token"]);
    EXPECT_EQ(me_status(srv(), a["access_token"]), 200);
    EXPECT_EQ(me_status(srv(), b["access_token"]), 200);
    // Two, not three: the session opened by registration does not count as a sign-in. Both rows
    // have the target 'dave', so the normalised name is logged and not the typed \"  DAVE \".
    auto ok = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT COUNT(*) FROM audit WHERE action = 'auth.login' AND user_id = ?1 AND target = 'dave'",
                      Params{dave_id}, [](const Row& r) { return r.i64(0); });
    });
    EXPECT_EQ(ok, 2);
}

// A deleted account keeps a stored text that is no PHC string: sign-in and password change
// treat it as a wrong password (401), never as a server failure.
TEST_F(Accounts, UnparsableStoredHashIsAWrongPassword) {
    auto reg = register_ok(srv(), "hank");
    const std::string id = reg["user"]["id"];
    const std::string access = reg["access_token"];
    auto db = database(srv());
    // Only the hash is replaced. The session from registration stays live, which lets the password
    // change below get past authentication and reach the stored text.
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET pw_hash = '!' WHERE id = ?1", Params{id}); });

    expect_unauthorized(post(srv(), "/api/auth/login", {{"username", "hank"}, {"password", kPassword}}));
    auto failed = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT COUNT(*) FROM audit WHERE action = 'auth.login_failed' AND user_id = ?1", Params{id},
                      [](const Row& r) { return r.i64(0); });
    });
    // The refusal is audited against the account, just like an ordinary wrong password.
    EXPECT_EQ(failed, 1);

    auto changed = post(srv(), "/api/me/password", {{"old_password", kPassword}, {"new_password", "another password"}},
                        bearer(access));
    expect_unauthorized(changed);
    // The refused change wrote nothing and the session is still live.
    auto stored = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT pw_hash FROM users WHERE id = ?1", Params{id}, [](const Row& r) { return r.text(0); });
    });
    EXPECT_EQ(stored, "!");
    EXPECT_EQ(me_status(srv(), access), 200);
}

TEST_F(Accounts, BearerHeaderVariants) {
    const std::string t = register_ok(srv(), "frank")["access_token"];
    struct Case {
        HeaderList headers;
        int status;
    };
    // The scheme is accepted as Bearer or bearer but not in capitals, and needs a space after it.
    // Blanks around the token are dropped, a non-ASCII byte after it is refused, and of two
    // authorization headers the first one decides, in either direction.
    const std::vector<Case> cases = {
        {{{"authorization", "Bearer " + t}}, 200},
        {{{"authorization", "bearer " + t}}, 200},
        {{{"Authorization", "Bearer   " + t + "   "}}, 200},
        {{{"authorization", "BEARER " + t}}, 401},
        {{{"authorization", "Bearer" + t}}, 401},
        {{{"authorization", "Bearer    "}}, 401},
        {{{"authorization", "Basic " + t}}, 401},
        {{{"authorization", "Bearer " + std::string(199, 'a')}}, 401},
        {{{"authorization", "Bearer " + std::string(200, 'a')}}, 401},
        {{{"authorization", "Bearer " + t + "\xc3\xa9"}}, 401},
        {{{"authorization", "Bearer " + t}, {"authorization", "Basic x"}}, 200},
        {{{"authorization", "Basic x"}, {"authorization", "Bearer " + t}}, 401},
        {{}, 401},
    };
    for (const auto& c : cases) {
        auto r = srv().get("/api/me", c.headers);
        // The label checks for an empty header list first, because the last case has no element 0
        // to print.
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0].second);
        if (c.status == 401) expect_unauthorized(r);
    }
}

// Walks one session through two rotations and then replays old tokens. The order matters: r1 must
// be tried before r2, because replaying r2 ends the session and nothing after it could show that
// r1 did no harm.
TEST_F(Accounts, RefreshRotatesAndAReplayRevokesTheSession) {
    auto s1 = register_ok(srv(), "gina");
    const std::string a1 = s1["access_token"], r1 = s1["refresh_token"];

    auto x2 = post(srv(), "/api/auth/refresh", {{"refresh_token", r1}});
    ASSERT_EQ(x2.status, 200) << x2.body;
    EXPECT_EQ(x2.body.rfind("{\"access_token\":", 0), 0u);
    auto s2 = body_of(x2);
    const std::string a2 = s2["access_token"], r2 = s2["refresh_token"];
    EXPECT_NE(r2, r1);
    EXPECT_EQ(s2["user"]["username"], "gina");
    EXPECT_EQ(me_status(srv(), a1), 401);  // replaced, although not expired
    EXPECT_EQ(me_status(srv(), a2), 200);

    // This second rotation makes r2 the token just replaced and pushes r1 one step further back,
    // which is what separates the two replays below.
    auto s3 = body_of(post(srv(), "/api/auth/refresh", {{"refresh_token", r2}}));
    const std::string a3 = s3["access_token"], r3 = s3["refresh_token"];
    EXPECT_EQ(me_status(srv(), a3), 200);

    // Two rotations ago: merely unknown, nothing revoked.
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", r1}}), "r1");
    EXPECT_EQ(me_status(srv(), a3), 200);

    // The token just replaced: refused, and the whole session ends, the newest pair included.
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", r2}}), "r2 replay");
    EXPECT_EQ(me_status(srv(), a3), 401);
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", r3}}), "r3 after replay");

    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", ""}}), "empty");
    // A wrong type or a missing field fails while the body is read and gives 422, whereas the
    // empty string above is a readable value and gives 401.
    EXPECT_EQ(post(srv(), "/api/auth/refresh", {{"refresh_token", 5}}).status, 422);
    EXPECT_EQ(post(srv(), "/api/auth/refresh", json::object()).status, 422);
    // 401 and not 422 means the unknown field was ignored and the request got as far as the token,
    // which the replay had already ended.
    EXPECT_EQ(post(srv(), "/api/auth/refresh", {{"refresh_token", r3}, {"extra", 1}}).status, 401);
    auto plain = srv().request("POST", "/api/auth/refresh", {{"content-type", "text/plain"}}, "{}");
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body.rfind("Expected request with `Content-Type: application/json`", 0), 0u);
}

TEST_F(Accounts, RefreshOfADisabledAccountRevokesNothing) {
    auto s = register_ok(srv(), "hal");
    auto db = database(srv());
    const std::string id = s["user"]["id"];
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{id}); });
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", s["refresh_token"]}}));
    // Enabling the account again lets the same refresh token be retried. Its 200 proves that the
    // refused attempt neither used up the token nor ended the session.
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 0 WHERE id = ?1", Params{id}); });
    EXPECT_EQ(post(srv(), "/api/auth/refresh", {{"refresh_token", s["refresh_token"]}}).status, 200);
}

// Two sessions of one user are needed to see the scope: the first loses both its access and its
// refresh token, while the second keeps working.
TEST_F(Accounts, LogoutEndsOnlyTheCallingSession) {
    auto s1 = register_ok(srv(), "ivan");
    auto s2 = login_ok(srv(), "ivan");
    auto out = srv().request("POST", "/api/auth/logout", bearer(s1["access_token"]));
    EXPECT_EQ(out.status, 204);
    EXPECT_TRUE(out.body.empty());
    // The access token died with the first logout, so repeating the call fails authentication
    // instead of answering 204 again.
    expect_unauthorized(srv().request("POST", "/api/auth/logout", bearer(s1["access_token"])), "second logout");
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", s1["refresh_token"]}}), "refresh");
    EXPECT_EQ(me_status(srv(), s2["access_token"]), 200);
    expect_unauthorized(srv().request("POST", "/api/auth/logout"), "no header");
}

TEST_F(Accounts, MeShowsTheStoredRecord) {
    auto s = register_ok(srv(), "judy");
    auto db = database(srv());
    const std::string id = s["user"]["id"];
    // The name changes after the session was opened, so seeing it in the answer proves that the
    // record is read from the database on request and not kept from sign-in.
    db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET display_name = 'Judy J' WHERE id = ?1", Params{id}); });
    auto me = body_of(srv().get("/api/me", bearer(s["access_token"])));
    EXPECT_EQ(me["display_name"], "Judy J");
}

TEST_F(Accounts, PasswordChangeEndsEveryOtherSession) {
    auto mine = register_ok(srv(), "kate");
    auto other = login_ok(srv(), "kate");
    const std::string id = mine["user"]["id"];
    // The access token is passed per call, so each attempt states which session makes it.
    auto change = [&](const json& body, HeaderList h) {
        return post(srv(), "/api/me/password", body, std::move(h));
    };
    const std::string new_pw = "another long password";

    // Authentication comes before the body.
    expect_unauthorized(srv().request("POST", "/api/me/password", {{"content-type", "text/plain"}}, "not json"));
    // Length before the old password.
    expect_error(change({{"old_password", "wrong"}, {"new_password", "123456789"}}, bearer(mine["access_token"])),
                 400, "bad_request", "password must be 10-256 characters");
    // This password is long enough but the old one is wrong. Both sessions are then checked, since
    // a refused change must not end any of them.
    expect_unauthorized(change({{"old_password", "wrong password"}, {"new_password", new_pw}}, bearer(mine["access_token"])));
    EXPECT_EQ(me_status(srv(), mine["access_token"]), 200);
    EXPECT_EQ(me_status(srv(), other["access_token"]), 200);

    // From here the session that made the change keeps both its tokens, while the other one loses
    // its access and its refresh token.
    auto ok = change({{"old_password", kPassword}, {"new_password", new_pw}}, bearer(mine["access_token"]));
    EXPECT_EQ(ok.status, 204) << ok.body;
    EXPECT_TRUE(ok.body.empty());
    EXPECT_EQ(me_status(srv(), mine["access_token"]), 200);
    EXPECT_EQ(me_status(srv(), other["access_token"]), 401);
    expect_unauthorized(post(srv(), "/api/auth/refresh", {{"refresh_token", other["refresh_token"]}}), "other refresh");
    EXPECT_EQ(post(srv(), "/api/auth/refresh", {{"refresh_token", mine["refresh_token"]}}).status, 200);

    expect_unauthorized(post(srv(), "/api/auth/login", {{"username", "kate"}, {"password", kPassword}}), "old pw");
    login_ok(srv(), "kate", new_pw);

    auto db = database(srv());
    // Three authenticated attempts were made but one row is expected, so the two refused ones
    // leave no auth.password entry of this form. The address is loopback because the test client
    // runs on the same machine.
    auto ips = db.run_sync([&](Tx& tx) {
        return tx.rows("SELECT ip FROM audit WHERE action = 'auth.password' AND user_id = ?1 AND target IS NULL",
                       Params{id}, [](const Row& r) { return r.text(0); });
    });
    EXPECT_EQ(ips, std::vector<std::string>{"127.0.0.1"});
}

// This test and the ones below need settings of their own, so each starts a separate server with
// an empty database instead of using the shared fixture.
TEST(AccountsConfig, AccessTokensExpireAfterTheirLifetime) {
    TestServer srv(options("access_token_ttl_s = 1\n"));
    auto s = register_ok(srv, "lena");
    // Both times are in milliseconds, so a lifetime of 1 s puts the expiry at least 1000 after the
    // account's creation.
    EXPECT_GE(s["access_expires_at"].get<std::int64_t>() - s["user"]["created_at"].get<std::int64_t>(), 1000);
    // 1300 ms passes the 1000 ms lifetime with some margin. A shorter wait could reach the server
    // while the token is still valid.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(me_status(srv, s["access_token"]), 401);
    // The refresh token outlives it and brings a working pair.
    auto fresh = post(srv, "/api/auth/refresh", {{"refresh_token", s["refresh_token"]}});
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(me_status(srv, body_of(fresh)["access_token"]), 200);
}

TEST(AccountsConfig, ClosedRegistrationNeedsAnInvitation) {
    TestServer srv(options("allow_registration = false\n"));
    // Null stands for leaving the field out. The blank and the empty string must count as no
    // invitation too, otherwise they would be looked up and answered with 410.
    for (json invite : {json(nullptr), json("   "), json("")}) {
        // Name, password and email are all invalid as well, so the 403 shows that closed
        // registration is checked before any field.
        json body = {{"username", "x"}, {"password", "short"}, {"email", "bad"}};
        if (!invite.is_null()) body["invite"] = invite;
        expect_error(post(srv, "/api/auth/register", body), 403, "forbidden",
                     "registration is closed; ask an administrator", body.dump());
    }

    auto db = database(srv);
    struct Setup {
        std::string owner;
        std::string team;
        std::string invite_id;
        std::string token;
    };
    // Creates the owner, a shared team and an invitation in one call, and returns the ids and the
    // token that the requests and queries below need.
    auto setup = db.run_sync([](Tx& tx) {
        Setup s;
        s.owner = zd::routes::auth::insert_user(tx, "owner", "Owner", std::nullopt, "x", false);
        s.team = zd::auth::new_id();
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Design Crew', 0, 1)", Params{s.team});
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{s.team, s.owner});
        zd::tokens::NewToken t;
        t.kind = zd::tokens::TokenKind::Invite;
        // Mixed case on purpose: the registration below writes the same address with other
        // capitals and must still match it.
        t.email = "Invitee@Example.com";
        t.team_id = s.team;
        t.role = "editor";
        // 3600000 ms is one hour, far longer than the test runs, so a later 410 means the
        // invitation was used and not that it ran out.
        t.ttl_ms = 3600000;
        auto issued = zd::tokens::issue(tx, t);
        s.invite_id = issued.id;
        // The token goes into the requests, while the id finds the database row. The first attempt
        // sends the token with blanks around it and gets 409 for the name instead of 410, so the
        // blanks are trimmed.
        s.token = issued.token;
        return s;
    });

    // A failed registration leaves the invitation usable.
    expect_error(post(srv, "/api/auth/register",
                      {{"username", "owner"}, {"password", kPassword}, {"invite", " " + setup.token + " "}}),
                 409, "conflict", "username is taken");

    auto r = post(srv, "/api/auth/register",
                  {{"username", "newbie"}, {"password", kPassword}, {"email", "invitee@example.COM"},
                   {"invite", setup.token}});
    ASSERT_EQ(r.status, 201) << r.body;
    auto b = body_of(r);
    const std::string id = b["user"]["id"];
    // The address is kept as typed and not as the invitation spells it. It still counts as
    // verified, because the two differ only in case.
    EXPECT_EQ(b["user"]["email"], "invitee@example.COM");
    EXPECT_TRUE(b["user"]["email_verified"].get<bool>());
    EXPECT_EQ(me_status(srv, b["access_token"]), 200);

    auto role = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT role FROM members WHERE team_id = ?1 AND user_id = ?2", Params{setup.team, id},
                      [](const Row& row) { return row.text(0); });
    });
    EXPECT_EQ(role, "editor");
    // Each row is joined with bars as kind, title, scope, scope id and an unread flag, so the
    // whole list compares in one step. The final 1 means read_at is null, a notification not yet
    // read.
    auto notes = db.run_sync([&](Tx& tx) {
        return tx.rows("SELECT kind, title, scope, scope_id, read_at IS NULL FROM notifications WHERE user_id = ?1",
                       Params{id}, [](const Row& row) {
                           return row.text(0) + "|" + row.text(1) + "|" + row.text(2) + "|" + row.text(3) + "|" +
                                  std::to_string(row.i64(4));
                       });
    });
    EXPECT_EQ(notes, std::vector<std::string>{"team_added|Design Crew|team|" + setup.team + "|1"});
    auto detail = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT detail FROM audit WHERE action = 'auth.register' AND user_id = ?1", Params{id},
                      [](const Row& row) { return row.opt_text(0); });
    });
    ASSERT_TRUE(detail.has_value());
    // The audit names the invitation by its id and not by its token.
    EXPECT_EQ(*detail, "invite " + setup.invite_id);
    auto used_by = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT used_by FROM email_tokens WHERE id = ?1", Params{setup.invite_id},
                      [](const Row& row) { return row.opt_text(0); });
    });
    // There are two optionals: the outer one says whether the row was found, the inner one whether
    // the column is null. Comparing with both filled tells a missing row from an unused
    // invitation.
    EXPECT_EQ(used_by, std::optional<std::optional<std::string>>(id));

    // Used up.
    expect_error(post(srv, "/api/auth/register",
                      {{"username", "second"}, {"password", kPassword}, {"invite", setup.token}}),
                 410, "expired", "link expired");
}

TEST(AccountsConfig, InvitationAddressIsTakenVerifiedAndDeletedTeamsAreSkipped) {
    TestServer srv(options("allow_registration = false\n"));
    auto db = database(srv);
    // The team id matches no row, which stands in for a team deleted after the invitation was
    // sent. Issuing the token does not depend on the team being there.
    auto token = db.run_sync([](Tx& tx) {
        zd::tokens::NewToken t;
        t.kind = zd::tokens::TokenKind::Invite;
        t.email = "only@example.com";
        t.team_id = "no-such-team";
        t.role = "viewer";
        t.ttl_ms = 3600000;
        return zd::tokens::issue(tx, t).token;
    });
    // No email is sent, so the address in the answer can only come from the invitation, and it is
    // already verified.
    auto r = post(srv, "/api/auth/register", {{"username", "solo"}, {"password", kPassword}, {"invite", token}});
    ASSERT_EQ(r.status, 201) << r.body;
    auto b = body_of(r);
    EXPECT_EQ(b["user"]["email"], "only@example.com");
    EXPECT_TRUE(b["user"]["email_verified"].get<bool>());
    // The text is memberships/notifications. Joining the missing team would have given 2
    // memberships, and announcing it would have given a notification.
    auto counts = db.run_sync([&](Tx& tx) {
        return tx.row("SELECT (SELECT COUNT(*) FROM members WHERE user_id = ?1), "
                      "(SELECT COUNT(*) FROM notifications WHERE user_id = ?1)",
                      Params{b["user"]["id"].get<std::string>()},
                      [](const Row& row) { return std::to_string(row.i64(0)) + "/" + std::to_string(row.i64(1)); });
    });
    EXPECT_EQ(counts, "1/0");  // the personal team only
}

TEST(AccountsDoc, OperationsAppearInTheServedDocument) {
    TestServer srv(options());
    auto r = srv.get("/api/openapi.json");
    ASSERT_EQ(r.status, 200);
    auto doc = json::parse(r.body);
    // `secured` tells whether the operation must declare a security entry, and an empty `body`
    // means it must declare no request body.
    struct Op {
        std::string path, method, id;
        std::vector<std::string> statuses;
        bool secured;
        std::optional<std::string> body;
    };
    // List the statuses in ascending order: they are compared with the keys of a json object,
    // which come out sorted.
    const std::vector<Op> ops = {
        {"/api/auth/register", "post", "register", {"201", "403", "409", "410"}, false, "RegisterReq"},
        {"/api/auth/login", "post", "login", {"200", "401", "429"}, false, "LoginReq"},
        {"/api/auth/refresh", "post", "refresh", {"200", "401"}, false, "RefreshReq"},
        {"/api/auth/logout", "post", "logout", {"204"}, true, std::nullopt},
        {"/api/me", "get", "me", {"200", "401"}, true, std::nullopt},
        {"/api/me/password", "post", "change_password", {"204", "401"}, true, "PasswordReq"},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.id);
        // Fatal, because indexing the mutable document with an absent path would add a null entry
        // and the checks below would fail less clearly.
        ASSERT_TRUE(doc["paths"].contains(op.path));
        const json& o = doc["paths"][op.path][op.method];
        EXPECT_EQ(o["operationId"], op.id);
        EXPECT_EQ(o["tags"], json::array({"auth"}));
        std::vector<std::string> statuses;
        for (auto& [status, resp] : o["responses"].items()) {
            statuses.push_back(status);
            EXPECT_EQ(resp["description"], "");
            // 204 carries no body, so it is the one status that must not describe any content.
            EXPECT_EQ(resp.contains("content"), status != "204");
        }
        EXPECT_EQ(statuses, op.statuses);
        EXPECT_EQ(o.contains("security"), op.secured);
        if (op.secured) EXPECT_EQ(o["security"], json::parse(R"([{"bearer":[]}])"));
        // Fatal because the operation is const here, and indexing a const json with a key it lacks
        // is undefined behaviour.
        ASSERT_EQ(o.contains("requestBody"), op.body.has_value());
        if (op.body) {
            EXPECT_EQ(o["requestBody"]["required"], true);
            EXPECT_EQ(o["requestBody"]["content"]["application/json"]["schema"]["$ref"],
                      "#/components/schemas/" + *op.body);
        }
        for (auto k : {"summary", "description", "parameters", "deprecated"}) EXPECT_FALSE(o.contains(k)) << k;
    }
    const json& s = doc["components"]["schemas"];
    EXPECT_EQ(s["RegisterReq"]["required"], json::parse(R"(["username","password"])"));
    // A nullable field is written as a list of types, so email may be given as null as well as
    // left out.
    EXPECT_EQ(s["RegisterReq"]["properties"]["email"]["type"], json::parse(R"(["string","null"])"));
    // The literal is split after \\xa7 because a hex escape takes in every hex digit that follows.
    // Joined up, the 11 would become part of the escape and not of the text.
    EXPECT_EQ(s["RegisterReq"]["properties"]["invite"]["description"],
              "Invite token (ROVER-ozudi \xc2\xa7" "11.2): allows registration while it is closed, pre-verifies the "
              "invited email and\njoins the invite's team.");
    EXPECT_EQ(s["LoginReq"]["required"], json::parse(R"(["username","password"])"));
    EXPECT_EQ(s["RefreshReq"]["required"], json::parse(R"(["refresh_token"])"));
    EXPECT_EQ(s["PasswordReq"]["required"], json::parse(R"(["old_password","new_password"])"));
    EXPECT_EQ(s["AuthResponse"]["properties"]["user"]["$ref"], "#/components/schemas/User");
    // These are arrays, so order counts: the required list must follow the same field order as the
    // response itself.
    EXPECT_EQ(s["AuthResponse"]["required"],
              json::parse(R"(["access_token","access_expires_at","refresh_token","refresh_expires_at","user"])"));
    EXPECT_EQ(s["User"]["required"], json::parse(R"(["id","username","display_name","is_admin","created_at"])"));
    // Nine properties against the five required ones above, so the other four may be absent.
    EXPECT_EQ(s["User"]["properties"].size(), 9u);
    EXPECT_TRUE(s.contains("ErrorBody"));

    // The printed document is the same.
    auto printed = zd::test::run_command({"openapi"});
    // Stops before parsing if the command failed, and shows its error output instead of a JSON
    // exception.
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(json::parse(printed.out)["paths"]["/api/me/password"], doc["paths"]["/api/me/password"]);
}

}  // namespace
