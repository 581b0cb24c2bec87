/*
 * Checks credential rules, password hashing, ids and tokens, user records, sessions, roles and
 * account insertion, using real Argon2 hashes and temporary databases. Database tests seed rows,
 * call one auth function per run_sync transaction, then read the tables back in another, so they
 * see what was committed and not just what was returned. Session tests follow a chain:
 * create_session hands out a token pair, refresh_session replaces it in the same row, and the row
 * keeps the hash of the refresh token used last. Refusals come in two forms: refresh_session
 * returns a status, while validation, role checks and insert_user throw errors carrying an HTTP
 * status.
 */
#include "auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "db.hpp"
#include "error.hpp"
#include "routes/auth.hpp"
#include "http/request.hpp"
#include "lib.hpp"
#include "support/async.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"
#include "support/errors.hpp"

using namespace zd;

namespace {

using test::count;
using test::error_of;
using test::TempDb;

// The derived display name ("anna" gives "anna D") and the creation time of 1000 are fixed because
// the JSON expected further down spells them out.
void add_user(Db& db, const std::string& id, const std::string& name, std::optional<std::string> email = {}) {
    test::add_user(db, id, name, name + " D", email, 1000);
}

// Accepts the URL-safe base64 alphabet without padding. An empty string passes, so callers check
// the length separately. The cast matters because isalnum is undefined for negative char values.
bool url_safe(const std::string& s) {
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- credential rules

TEST(Credentials, UsernameRules) {
    // An empty out means the name must be refused; otherwise out is the normalised name that
    // validate_username returns, trimmed and lowercased.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The accepted length runs from 3 to 32 inclusive, so the table holds names on both limits and
    // one step outside each.
    const Case cases[] = {
        {"  Anna.Smith ", "anna.smith"},
        {"\u00a0\u3000bob\t\n", "bob"},  // Unicode White_Space trimmed, not only blanks
        {"A_B-C.9", "a_b-c.9"},
        {"abc", "abc"},
        {std::string(32, 'x'), std::string(32, 'x')},
        {"ab", std::nullopt},
        {std::string(33, 'x'), std::nullopt},
        {"  ab  ", std::nullopt},  // length counts after trimming
        {"", std::nullopt},
        {"an na", std::nullopt},
        {"a+b", std::nullopt},
        {"caf\u00e9", std::nullopt},   // non-ASCII letter, 5 bytes
        {"\u00c9ric", std::nullopt},  // non-ASCII capital is not lowercased
        {"a\u200bbc", std::nullopt},  // zero-width space is not White_Space: stays and fails
        {"ab@c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.out) {
            EXPECT_EQ(auth::validate_username(c.in), *c.out);
        } else {
            auto e = error_of([&] { auth::validate_username(c.in); });
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), "username must be 3-32 characters [a-z0-9_.-]");
        }
    }
}

TEST(Credentials, PasswordRules) {
    // Characters of 2, 3 and 4 bytes pull byte length and character count apart: nine euro signs
    // are 27 bytes, which a byte count would accept as at least 10.
    std::string ten_e, nine_euro, ten_euro, five_emoji;
    for (int i = 0; i < 10; ++i) ten_e += "\u00e9";
    for (int i = 0; i < 9; ++i) nine_euro += "\u20ac";
    for (int i = 0; i < 10; ++i) ten_euro += "\u20ac";
    for (int i = 0; i < 5; ++i) five_emoji += "\U0001F600";
    struct Case {
        std::string in;
        bool ok;
    };
    // Both ends are inclusive: 10 and 256 characters pass, 9 and 257 fail.
    const Case cases[] = {
        {"123456789", false},
        {"1234567890", true},
        {"123456789 ", true},  // trailing blank counts, no trimming
        {ten_e, true},         // 20 bytes, 10 characters
        {ten_euro, true},      // 30 bytes
        {nine_euro, false},    // 27 bytes but 9 characters
        {five_emoji, false},   // 20 bytes, 5 characters
        {std::string(256, 'p'), true},
        {std::string(257, 'p'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.ok) {
            EXPECT_NO_THROW(auth::validate_password(c.in));
        } else {
            auto e = error_of([&] { auth::validate_password(c.in); });
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), "password must be 10-256 characters");
        }
    }
}

// ---------------------------------------------------------------- hashing

TEST(Hashing, PhcFormatFreshSaltAndVerification) {
    const std::string a = auth::hash_password("correct horse battery");
    const std::string b = auth::hash_password("correct horse battery");
    // 31 characters of prefix, 22 of salt, one '$' and 43 of digest add up to 97.
    EXPECT_EQ(a.size(), 97u);
    EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
    // Starting the search at offset 31 skips the '$' signs inside the prefix, so the next one
    // found, at 53, separates salt from digest.
    const auto salt_at = std::string("$argon2id$v=19$m=19456,t=2,p=1$").size();
    const auto dollar = a.find('$', salt_at);
    ASSERT_NE(dollar, std::string::npos);
    // Base64 carries 6 bits per character: 128 bits of salt need 22 characters and 256 bits of
    // digest need 43, both rounded up.
    EXPECT_EQ(dollar - salt_at, 22u);            // 16 bytes, unpadded base64
    EXPECT_EQ(a.size() - dollar - 1, 43u);       // 32 bytes, unpadded base64
    // The parameters contain '=' themselves, so the check for padding starts after them.
    EXPECT_EQ(a.find('=', salt_at), std::string::npos);
    // The same password gives different strings because the salt is fresh each time; stored hashes
    // therefore cannot be compared directly and have to go through verify_password.
    EXPECT_NE(a, b);
    EXPECT_TRUE(auth::verify_password("correct horse battery", a));
    EXPECT_TRUE(auth::verify_password("correct horse battery", b));
    EXPECT_FALSE(auth::verify_password("correct horse batterY", a));
    EXPECT_FALSE(auth::verify_password("", a));
}

TEST(Hashing, MalformedStoredHashesNeverVerify) {
    const std::string good = auth::hash_password("password123");
    // substr(8) starts at the 'd' of "argon2id", so that case names the unknown variant
    // "argon2xd". The NUL case passes its length, 5, explicitly; without it the string would end
    // at the NUL and add nothing to the good hash.
    const std::string cases[] = {
        "",
        "!",
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() / 2),
        good.substr(0, 10),
        "$argon2x" + good.substr(8),
        "$argon2id$v=19$m=19456,t=2,p=1$",
        good + std::string("\0tail", 5),  // an embedded NUL must not let the prefix count
        "plain-text-password123",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        // Damaged input must give false, not an exception, even though the password is the right
        // one for the hash the damaged forms came from.
        EXPECT_FALSE(auth::verify_password("password123", c));
    }
}

TEST(Hashing, OtherParametersAndVariantsVerifyWithTheirOwnSettings) {
    const std::string pw = "another password";
    const std::string salt = "0123456789abcdef";
    struct Case {
        argon2_type type;
        std::uint32_t t, m, p;
    };
    // Each row differs from the settings hash_password uses, so verification succeeds only if it
    // takes variant, passes, memory and lanes from the encoded string. Hashes made under older
    // settings keep working after the defaults change.
    const Case cases[] = {{Argon2_id, 3, 8192, 1}, {Argon2_id, 1, 4096, 2}, {Argon2_i, 2, 4096, 1}, {Argon2_d, 2, 4096, 1}};
    for (const auto& c : cases) {
        char encoded[256];
        // A null output pointer skips the raw digest; only the encoded string is written, with a
        // 32-byte digest inside.
        ASSERT_EQ(argon2_hash(c.t, c.m, c.p, pw.data(), pw.size(), salt.data(), salt.size(), nullptr, 32, encoded,
                              sizeof encoded, c.type, ARGON2_VERSION_13),
                  ARGON2_OK);
        SCOPED_TRACE(encoded);
        EXPECT_TRUE(auth::verify_password(pw, encoded));
        EXPECT_FALSE(auth::verify_password(pw + "x", encoded));
    }
}

TEST(Hashing, DummyHashIsComputedOnceAndSignsNobodyIn) {
    const std::string& d1 = auth::dummy_hash();
    const std::string& d2 = auth::dummy_hash();
    // Compares addresses, not text: one shared object shows the hash is not computed again on
    // later calls.
    EXPECT_EQ(&d1, &d2);
    // It carries the same cost settings as a real hash, so verifying against it takes comparable
    // work.
    EXPECT_TRUE(d1.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_FALSE(auth::verify_password("some password", d1));
}

TEST(Hashing, BlockingWrappersAreChargedForTheirMemory) {
    test::TestState t;
    http::Request req;
    http::Ctx ctx(t.state(), req);
    const std::string phc = test::run_sync(routes::auth::hash_blocking(ctx, "blocking password"));
    // The wrapper's result has the ordinary stored form, so it can be handed straight to
    // verify_blocking below.
    EXPECT_TRUE(phc.starts_with("$argon2id$"));
    // Argon2 holds 19 MiB while it works: the request holds that much of the budget.
    EXPECT_GE(req.charge.bytes(), std::uint64_t{19} << 20);
    // The charge outlives the hashing call and stays with the request, so the verifications below
    // run while it is held.
    EXPECT_TRUE(req.charge.held());
    EXPECT_TRUE(test::run_sync(routes::auth::verify_blocking(ctx, "blocking password", phc)));
    EXPECT_FALSE(test::run_sync(routes::auth::verify_blocking(ctx, "wrong password!", phc)));
    // A stored hash that cannot be parsed, or is empty, is a plain mismatch here as well.
    EXPECT_FALSE(test::run_sync(routes::auth::verify_blocking(ctx, "blocking password", "!")));
    EXPECT_FALSE(test::run_sync(routes::auth::verify_blocking(ctx, "blocking password", "")));
    // The release has to come before the comparison: until then the request's share is missing
    // from available(). Equality afterwards shows that neither the hash nor the four verifications
    // left anything charged.
    req.charge.release();
    EXPECT_EQ(t.state().budget.available(), t.state().budget.total());
}

// ---------------------------------------------------------------- ids and tokens

TEST(Ids, NewIdIsLowercaseUuidV4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = auth::new_id();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            // The dashes split 32 hex digits into groups of 8, 4, 4, 4 and 12, which gives the
            // total of 36.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-');
            } else {
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(static_cast<unsigned char>(id[k])))
                    << id;
            }
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the top two bits must be binary 10, leaving only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 200 entries.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, TokensAndTheirHashes) {
    const std::string t = auth::new_token();
    // 43 characters is the length of 32 bytes in unpadded base64.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_TRUE(url_safe(t)) << t;
    EXPECT_NE(t, auth::new_token());
    // A fixed expected value pins the algorithm and the lowercase hex form. Sessions are stored by
    // this hash, so changing either would stop tokens already handed out from matching their rows.
    EXPECT_EQ(auth::token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(auth::token_hash(t).size(), 64u);
}

// ---------------------------------------------------------------- user record

TEST(UserRecord, AvatarUrl) {
    const std::string sha64(64, 'c');
    // The version parameter is the first eight characters of the avatar hash. Exactly eight is
    // enough; with seven there is no URL at all instead of a shortened one.
    EXPECT_EQ(auth::avatar_url("anna", "0123456789" + sha64.substr(10)), "/api/users/anna/avatar?v=01234567");
    EXPECT_EQ(auth::avatar_url("anna", std::string("abcdefgh")), "/api/users/anna/avatar?v=abcdefgh");
    EXPECT_EQ(auth::avatar_url("anna", std::string("abcdefg")), std::nullopt);
    EXPECT_EQ(auth::avatar_url("anna", std::nullopt), std::nullopt);
}

TEST(UserRecord, MapsRowsAndWritesAllNineKeysInOrder) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const auto now = db::now_ms();
    auto user = t.db.run_sync([](Tx& tx) { return auth::load_user(tx, "u1"); });
    ASSERT_TRUE(user);
    // The dump fixes names, order and nulls together: a user without email, avatar or mute still
    // has all the keys.
    nlohmann::ordered_json j = *user;
    EXPECT_EQ(j.dump(), R"({"id":"u1","username":"anna","display_name":"anna D","email":null,"is_admin":false,)"
                        R"("created_at":1000,"email_verified":false,"avatar_url":null,"muted_until":null})");

    // Verified without an address, admin stored as 2, an avatar, and a mute in the future.
    t.db.run_sync([&](Tx& tx) {
        // Sets the verification time while email stays null, so the flag must depend on that
        // column alone. Any nonzero is_admin reads as true.
        tx.exec("UPDATE users SET email_verified_at = 5, is_admin = 2, muted_until = ?1 WHERE id = 'u1'",
                Params{now + 600000});
        // The avatar hash lives in another table, so loading a user has to bring it in from there;
        // a user without such a row, as above, must still load.
        tx.exec("INSERT INTO community_authors (user_id, avatar_sha, updated_at) VALUES ('u1', ?1, 1)", Params{std::string(64, 'f')});
    });
    user = t.db.run_sync([](Tx& tx) { return auth::load_user(tx, "u1"); });
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->email_verified);
    EXPECT_TRUE(user->is_admin);
    EXPECT_EQ(user->email, std::nullopt);
    EXPECT_EQ(user->avatar_url, "/api/users/anna/avatar?v=ffffffff");
    EXPECT_EQ(user->muted_until, now + 600000);

    // A mute that has ended reads as none.
    t.db.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET muted_until = ?1 WHERE id = 'u1'", Params{db::now_ms()}); });
    // The mute was set to the current millisecond, and the clock can only be equal or later by
    // this read. The end moment itself therefore already counts as over.
    user = t.db.run_sync([](Tx& tx) { return auth::load_user(tx, "u1"); });
    EXPECT_EQ(user->muted_until, std::nullopt);

    // Columns after the ninth are not read.
    auto wide = t.db.run_sync([](Tx& tx) {
        // Puts three more columns in front of " FROM", whose length is the 5. Appended at the end,
        // they leave positions 0 to 8 unchanged, which is what lets queries that need extra
        // columns reuse map_user.
        return tx.row(std::string(auth::kUserSql).replace(std::string(auth::kUserSql).find(" FROM"), 5,
                                                          ", u.disabled, u.last_seen_at, u.deleted_at FROM"),
                      Params{"u1"}, auth::map_user);
    });
    ASSERT_TRUE(wide);
    EXPECT_EQ(nlohmann::ordered_json(*wide).dump(), nlohmann::ordered_json(*user).dump());

    // An unknown id gives an empty optional, so callers must test the result before using it.
    EXPECT_FALSE(t.db.run_sync([](Tx& tx) { return auth::load_user(tx, "nobody"); }));
}

// ---------------------------------------------------------------- sessions

namespace {

struct SessionRow {
    std::string id, access_hash, refresh_hash;
    std::optional<std::string> prev;
    std::int64_t access_exp, refresh_exp, revoked, created_at;
    std::optional<std::string> ip;
};

// The row indexes follow the SELECT list and must change together with it. Rows sort by creation
// time, then id, so index 0 identifies a particular session only while there is just one; the
// tests that use it read it in that state.
std::vector<SessionRow> sessions(Db& db) {
    return db.run_sync([](Tx& tx) {
        return tx.rows("SELECT id, access_hash, refresh_hash, prev_refresh_hash, access_exp, refresh_exp, revoked, "
                       "created_at, ip FROM sessions ORDER BY created_at, id",
                       Params{}, [](const Row& r) {
                           return SessionRow{r.text(0), r.text(1), r.text(2), r.opt_text(3), r.i64(4),
                                             r.i64(5),  r.i64(6),  r.i64(7),  r.opt_text(8)};
                       });
    });
}

}  // namespace

TEST(Sessions, CreateStoresOnlyHashesWithConfiguredLifetimes) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const Config cfg;
    const auto before = db::now_ms();
    auto r = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "10.0.0.7"); });
    EXPECT_EQ(r.access_token.size(), 43u);
    EXPECT_EQ(r.refresh_token.size(), 43u);
    EXPECT_TRUE(url_safe(r.access_token) && url_safe(r.refresh_token));
    EXPECT_NE(r.access_token, r.refresh_token);
    // The response carries the user record too, so a client needs no second request after signing
    // in.
    EXPECT_EQ(r.user.id, "u1");

    auto rows = sessions(t.db);
    ASSERT_EQ(rows.size(), 1u);
    const auto& s = rows[0];
    EXPECT_EQ(s.access_hash, auth::token_hash(r.access_token));
    EXPECT_EQ(s.refresh_hash, auth::token_hash(r.refresh_token));
    EXPECT_EQ(s.prev, std::nullopt);
    EXPECT_EQ(s.revoked, 0);
    EXPECT_EQ(s.ip, "10.0.0.7");
    EXPECT_GE(s.created_at, before);
    // The default lifetimes are 900 s for access and 2,592,000 s, or 30 days, for refresh, turned
    // into milliseconds. The exact difference holds because both expiries start from the same
    // clock reading as created_at.
    EXPECT_EQ(r.access_expires_at - s.created_at, 900000);
    EXPECT_EQ(r.refresh_expires_at - s.created_at, 2592000000);
    EXPECT_EQ(s.access_exp, r.access_expires_at);
    EXPECT_EQ(s.refresh_exp, r.refresh_expires_at);
    // Creating a session also stamps the user as seen, at the same instant. The rollback test
    // below depends on that column being written.
    EXPECT_EQ(count(t.db, "SELECT last_seen_at FROM users WHERE id = 'u1'"), s.created_at);
    // The token texts appear nowhere.
    EXPECT_EQ(count(t.db, "SELECT COUNT(*) FROM sessions WHERE access_hash = ?1 OR refresh_hash = ?2 OR id = ?1",
                    Params{r.access_token, r.refresh_token}),
              0);

    nlohmann::ordered_json j = r;
    // Collecting the keys separately checks their order without having to know the random token
    // values.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "access_expires_at", "refresh_token",
                                              "refresh_expires_at", "user"}));

    // Huge configured lifetimes saturate instead of wrapping into the past.
    Config huge;
    // The lifetime is in seconds, so converting it to milliseconds alone would reach about 100
    // times INT64_MAX. Both that multiplication and adding the current time must clamp.
    huge.refresh_token_ttl_s = INT64_MAX / 10;
    auto h = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, huge, "u1", "ip"); });
    EXPECT_EQ(h.refresh_expires_at, INT64_MAX);
}

TEST(Sessions, RefreshRotatesChainInPlace) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const Config cfg;
    auto r1 = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "ip"); });
    const std::string sid = sessions(t.db)[0].id;

    // Rotates twice because one step would not show what happens to the older hash: after the
    // second, prev holds R2's hash and R1's is gone from the row.
    auto r2 = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    ASSERT_TRUE(r2.ok());
    auto r3 = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r2.response->refresh_token); });
    ASSERT_TRUE(r3.ok());

    auto rows = sessions(t.db);
    ASSERT_EQ(rows.size(), 1u);
    // The same id and a single row show that rotation updates the session instead of inserting a
    // successor.
    EXPECT_EQ(rows[0].id, sid);
    EXPECT_EQ(rows[0].refresh_hash, auth::token_hash(r3.response->refresh_token));
    EXPECT_EQ(rows[0].prev, auth::token_hash(r2.response->refresh_token));
    EXPECT_EQ(rows[0].access_hash, auth::token_hash(r3.response->access_token));
    EXPECT_EQ(rows[0].revoked, 0);
    EXPECT_EQ(r3.response->user.username, "anna");
}

TEST(Sessions, ReusedRefreshTokenRevokesItsSessionOnly) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const Config cfg;
    auto r1 = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "ip"); });
    // A second session of the same user shows how far the revocation reaches: it must stop at the
    // chain the reused token belongs to.
    auto other = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "ip2"); });
    auto r2 = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    ASSERT_TRUE(r2.ok());

    // The refusal is a value, so the caller's transaction commits the revocation.
    auto again = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    // R1 is no longer the current hash, only the previous one, so the caller gets the same status
    // as for a token that was never issued.
    EXPECT_EQ(again.status, RefreshResult::Status::Unknown);
    EXPECT_FALSE(again.response);
    // The row is found through R2's hash because the rotation replaced R1's; finding revoked set
    // there shows that reuse ends the session for the holder of the newest token as well.
    EXPECT_EQ(count(t.db, "SELECT revoked FROM sessions WHERE refresh_hash = ?1",
                    Params{auth::token_hash(r2.response->refresh_token)}),
              1);
    EXPECT_EQ(count(t.db, "SELECT revoked FROM sessions WHERE refresh_hash = ?1",
                    Params{auth::token_hash(other.refresh_token)}),
              0);

    // R2 is now dead as well.
    auto with_r2 = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r2.response->refresh_token); });
    // R2 still matches the row's current hash, but the row is revoked. That is NotLive, as opposed
    // to Unknown for a token that is not the current one of any session.
    EXPECT_EQ(with_r2.status, RefreshResult::Status::NotLive);

    // A third try with R1 changes nothing more; a random token revokes nothing.
    auto third = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    EXPECT_EQ(third.status, RefreshResult::Status::Unknown);
    auto random = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, auth::new_token()); });
    EXPECT_EQ(random.status, RefreshResult::Status::Unknown);
    EXPECT_EQ(count(t.db, "SELECT COUNT(*) FROM sessions WHERE revoked = 1"), 1);
    // The other session can still rotate after all these refusals, so it was left usable and not
    // merely unrevoked.
    EXPECT_TRUE(t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, other.refresh_token); }).ok());
}

TEST(Sessions, DisabledUserAndExpiryRefuseWithoutWriting) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const Config cfg;
    auto r1 = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "ip"); });
    // Snapshot taken before the refusal, to show afterwards that the refresh hash did not move.
    const auto before = sessions(t.db)[0];

    t.db.run_sync([](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = 'u1'"); });
    auto refused = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    EXPECT_EQ(refused.status, RefreshResult::Status::NotLive);
    auto after = sessions(t.db)[0];
    // Disabling blocks the refresh without revoking the session, so it resumes once the account is
    // enabled again.
    EXPECT_EQ(after.revoked, 0);
    EXPECT_EQ(after.refresh_hash, before.refresh_hash);

    t.db.run_sync([](Tx& tx) { tx.exec("UPDATE users SET disabled = 0 WHERE id = 'u1'"); });
    // R1 is accepted here only because the refused attempt did not rotate it; otherwise it would
    // count as reused and revoke the session.
    auto r2 = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); });
    ASSERT_TRUE(r2.ok());

    // At refresh_exp the token is expired.
    t.db.run_sync([](Tx& tx) { tx.exec("UPDATE sessions SET refresh_exp = ?1", Params{db::now_ms()}); });
    // The expiry was set to the current millisecond and the clock is equal or later now, so the
    // token must be refused even when both are the same.
    auto expired = t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r2.response->refresh_token); });
    EXPECT_EQ(expired.status, RefreshResult::Status::NotLive);
    // Moving the expiry a minute ahead makes the same token work again, which shows that the
    // refusal for expiry left the row as it was.
    t.db.run_sync([](Tx& tx) { tx.exec("UPDATE sessions SET refresh_exp = ?1", Params{db::now_ms() + 60000}); });
    EXPECT_TRUE(t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r2.response->refresh_token); }).ok());
}

TEST(Sessions, FailureAfterRotationRollsTheRotationBack) {
    TempDb t;
    add_user(t.db, "u1", "anna");
    const Config cfg;
    // The session has to exist before the trigger does, since create_session writes last_seen_at
    // too and would be aborted.
    auto r1 = t.db.run_sync([&](Tx& tx) { return auth::create_session(tx, cfg, "u1", "ip"); });
    // The statement after the rotation fails.
    t.db.run_sync([](Tx& tx) {
        tx.exec("CREATE TRIGGER fail_seen BEFORE UPDATE OF last_seen_at ON users BEGIN SELECT RAISE(ABORT, 'boom'); END");
    });
    // The trigger's abort must leave run_sync as an error, because a swallowed failure would
    // commit a rotation whose new tokens the client never received.
    auto e = error_of([&] { t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); }); });
    EXPECT_EQ(e.status(), 500);

    // The client still holds a working R1: nothing of the rotation was kept.
    auto row = sessions(t.db)[0];
    EXPECT_EQ(row.refresh_hash, auth::token_hash(r1.refresh_token));
    EXPECT_EQ(row.prev, std::nullopt);
    EXPECT_EQ(row.revoked, 0);
    // Without this the retry would hit the same abort, however intact the session row is.
    t.db.run_sync([](Tx& tx) { tx.exec("DROP TRIGGER fail_seen"); });
    EXPECT_TRUE(t.db.run_sync([&](Tx& tx) { return auth::refresh_session(tx, cfg, r1.refresh_token); }).ok());
}

// ---------------------------------------------------------------- roles

TEST(Roles, ParseAndOrder) {
    EXPECT_EQ(Role::parse("viewer"), Role(Role::Viewer));
    EXPECT_EQ(Role::parse("owner"), Role(Role::Owner));
    // Matching is exact: no trimming and no case folding, and an unrecognised name gives an empty
    // optional rather than a default role.
    for (const char* bad : {"Viewer", "VIEWER", " viewer", "viewer ", "", "member"}) {
        EXPECT_EQ(Role::parse(bad), std::nullopt) << bad;
    }
    // Permission checks rely on this order, viewer below editor below admin below owner, so a role
    // inserted in the wrong place would shift what others may do.
    EXPECT_TRUE(Role(Role::Owner) >= Role::Admin);
    EXPECT_TRUE(Role(Role::Admin) >= Role::Editor);
    EXPECT_TRUE(Role(Role::Editor) >= Role::Viewer);
    EXPECT_FALSE(Role(Role::Viewer) >= Role::Editor);
    EXPECT_EQ(Role(Role::Admin).name(), "admin");
}

TEST(Roles, Json) {
    EXPECT_EQ(nlohmann::json(Role(Role::Editor)).dump(), "\"editor\"");
    EXPECT_EQ(nlohmann::json("owner").get<Role>(), Role::Owner);
    // A role is also read from an object whose single key is the role name and whose value is
    // null. With any other value, such as 1 below, it is refused.
    EXPECT_EQ(nlohmann::json::parse(R"({"admin":null})").get<Role>(), Role::Admin);
    try {
        (void)nlohmann::json("Owner").get<Role>();
        ADD_FAILURE() << "accepted Owner";
    } catch (const std::invalid_argument& e) {
        // The whole text is compared, so the list of roles in it must follow any change to the set
        // or its order.
        EXPECT_STREQ(e.what(), "unknown variant `Owner`, expected one of `viewer`, `editor`, `admin`, `owner`");
    }
    // A wrong JSON type raises std::invalid_argument, the same type as an unknown name, so one
    // handler covers both.
    EXPECT_THROW((void)nlohmann::json(3).get<Role>(), std::invalid_argument);
    EXPECT_THROW((void)nlohmann::json::parse(R"({"admin":1})").get<Role>(), std::invalid_argument);
}

TEST(Roles, TeamAndProjectChecks) {
    TempDb t;
    // Ids and usernames differ on purpose ("owner" against "owner1"), so a lookup by the wrong
    // column would find no member. Each id other than "stranger" names the role held in t1.
    add_user(t.db, "owner", "owner1");
    add_user(t.db, "viewer", "viewer1");
    add_user(t.db, "admin", "admin1");
    add_user(t.db, "stranger", "stranger1");
    t.db.run_sync([](Tx& tx) {
        tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES ('t1', 'T', 0, 1)");
        tx.exec("INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'owner', 'owner'), "
                "('t1', 'viewer', 'viewer'), ('t1', 'admin', 'admin')");
        tx.exec("INSERT INTO projects (id, team_id, name, created_at, updated_at) VALUES ('p1', 't1', 'P', 1, 1)");
        tx.exec("INSERT INTO projects (id, team_id, name, created_at, updated_at, deleted) "
                "VALUES ('gone', 't1', 'G', 1, 1, 1)");
    });

    EXPECT_EQ(t.db.run_sync([](Tx& tx) { return auth::team_role(tx, "t1", "admin"); }), Role::Admin);
    // A non-member of a real team and a member asking for a team that does not exist get the same
    // 404, so the answer does not reveal which teams exist.
    EXPECT_EQ(error_of([&] { t.db.run_sync([](Tx& tx) { return auth::team_role(tx, "t1", "stranger"); }); }).status(),
              404);
    EXPECT_EQ(error_of([&] { t.db.run_sync([](Tx& tx) { return auth::team_role(tx, "nope", "owner"); }); }).status(),
              404);

    // Holding exactly the required role is enough. The result names the team and the caller's
    // actual role, not just that the check passed.
    auto ok = t.db.run_sync([](Tx& tx) { return auth::project_role(tx, "p1", "viewer", Role::Viewer); });
    EXPECT_EQ(ok.team_id, "t1");
    EXPECT_EQ(ok.role, Role::Viewer);

    struct Case {
        std::string project, user;
        Role min;
        int status;
        std::string message;
    };
    // Membership is settled before rank: a viewer asking for editor rights gets 403 and learns
    // which role is needed, while a stranger gets 404 whether viewer or owner is required.
    const Case cases[] = {
        {"p1", "viewer", Role::Editor, 403, "requires the editor role"},
        {"p1", "admin", Role::Owner, 403, "requires the owner role"},
        {"p1", "stranger", Role::Viewer, 404, "not found"},  // outsiders never see 403
        {"p1", "stranger", Role::Owner, 404, "not found"},
        {"missing", "owner", Role::Viewer, 404, "not found"},
        {"gone", "owner", Role::Viewer, 404, "not found"},  // soft-deleted, even for its owner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project + "/" + c.user);
        auto e = error_of([&] { t.db.run_sync([&](Tx& tx) { return auth::project_role(tx, c.project, c.user, c.min); }); });
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(t.db.run_sync([](Tx& tx) { return auth::project_role(tx, "p1", "owner", Role::Owner); }).role, Role::Owner);
}

// ---------------------------------------------------------------- account insertion

TEST(InsertUser, CreatesAccountWithPersonalTeamAndRefusesTakenNames) {
    TempDb t;
    // The password argument is an already computed hash, and the final flag grants administrator
    // rights. The new id is generated inside and returned.
    const auto id = t.db.run_sync([](Tx& tx) {
        return routes::auth::insert_user(tx, "anna", "Anna Smith", std::string_view("a@example.org"), "phc", true);
    });
    EXPECT_EQ(id.size(), 36u);
    auto user = t.db.run_sync([&](Tx& tx) { return auth::load_user(tx, id); });
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "anna");
    EXPECT_EQ(user->email, "a@example.org");
    EXPECT_TRUE(user->is_admin);
    // The account gets a team of its own, named after the display name and not the username, with
    // the new user as owner. One joined row shows that team and membership were both created,
    // once.
    EXPECT_EQ(count(t.db, "SELECT COUNT(*) FROM teams t JOIN members m ON m.team_id = t.id WHERE m.user_id = ?1 AND "
                          "t.personal = 1 AND t.name = 'Anna Smith' AND m.role = 'owner'",
                    Params{id}),
              1);
    // The comparison runs in SQL and yields 1 when the value was stored unchanged, so insert_user
    // does not hash it again.
    EXPECT_EQ(count(t.db, "SELECT pw_hash = 'phc' FROM users WHERE id = ?1", Params{id}), 1);

    // Only the username repeats; the display name differs and there is no email, so nothing else
    // can cause the conflict.
    auto e = error_of([&] {
        t.db.run_sync([](Tx& tx) { return routes::auth::insert_user(tx, "anna", "Other", std::nullopt, "phc", false); });
    });
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "username is taken");
    // Both counts staying at 1 show that the refused attempt left neither a second user nor a
    // personal team without an owner.
    EXPECT_EQ(count(t.db, "SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(count(t.db, "SELECT COUNT(*) FROM teams"), 1);
}
