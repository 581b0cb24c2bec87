/*
 * Drives one-time e-mail tokens against a temporary database, then the account routes' address
 * check, verification mail and locale lookup. The stored-token tests take a plain token from issue
 * and pass it to peek, which only reads, or to consume, which also marks the row used; SQL counts
 * then confirm what was stored. Each helper call is a transaction of its own, so a later call sees
 * only what an earlier one committed. Refused tokens are checked through one helper, because a
 * used, superseded, overlong or outdated token has to give the caller the same answer.
 */
#include "tokens.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auth.hpp"
#include "config.hpp"
#include "db.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "mail.hpp"
#include "routes/account.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"
#include "support/errors.hpp"

using namespace zd;
using tokens::TokenKind;

namespace {

// A database with the users "u1", "u2" and "admin" (email ID@example.org), and the token calls.
struct TempDb : test::TempDb {
    TempDb() {
        for (const char* id : {"u1", "u2", "admin"}) add_user(id, id, id, std::string(id) + "@example.org");
    }

    // Address and creator are fixed, so a test varies only kind, owner and lifetime. The default
    // of 3600000 ms is one hour, so a token doesn't run out during a test. Only the plain text in
    // the result can be used later, since the table holds just its hash.
    tokens::IssuedToken issue(TokenKind kind, std::optional<std::string_view> user, std::int64_t ttl = 3600000) {
        return db.run_sync([&](Tx& tx) {
            return tokens::issue(tx, tokens::NewToken{.kind = kind,
                                                      .user_id = user,
                                                      .email = std::string_view("a@example.org"),
                                                      .team_id = std::nullopt,
                                                      .role = std::nullopt,
                                                      .note = "",
                                                      .created_by = std::string_view("admin"),
                                                      .ttl_ms = ttl});
        });
    }
    // An empty result stands for every unusable token alike: unknown, used, superseded, expired or
    // too long.
    std::optional<tokens::TokenRow> peek(std::string_view token) {
        return db.run_sync([&](Tx& tx) { return tokens::peek(tx, token); });
    }
    // Unlike peek, this throws when the token can't be used. The text in `by` ends up in used_by,
    // and leaving it out stores null there.
    tokens::TokenRow consume(std::string_view token, TokenKind kind, std::optional<std::string_view> by = {}) {
        return db.run_sync([&](Tx& tx) { return tokens::consume(tx, token, kind, by); });
    }
};

using test::error_of;

// Pins status, code and message together, so that no refusal can tell the holder of a link why it
// failed.
void expect_expired(const std::function<void()>& f) {
    auto e = error_of(f);
    EXPECT_EQ(e.status(), 410);
    EXPECT_EQ(e.code(), "expired");
    EXPECT_EQ(e.message(), "link expired");
}

}  // namespace

TEST(Tokens, IssueStoresOnlyTheHash) {
    TempDb t;
    // Read before the issue, which gives created_at a lower bound without knowing the exact time
    // the issue will store.
    const auto before = db::now_ms();
    auto issued = t.issue(TokenKind::Invite, std::nullopt, 7200000);
    EXPECT_EQ(issued.token.size(), 43u);
    // These characters need no escaping in a query string, where link() puts the token unchanged.
    // The cast matters because std::isalnum is undefined for negative char values.
    for (char c : issued.token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE hash = ?1 AND id = ?2",
                      Params{auth::token_hash(issued.token), issued.id}),
              1);
    // The plain text itself must not be in the hash column; the row is found only by hashing the
    // token first, as above.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE hash = ?1", Params{issued.token}), 0);
    const auto created = t.count("SELECT created_at FROM email_tokens WHERE id = ?1", Params{issued.id});
    EXPECT_GE(created, before);
    // The lifetime counts from the stored created_at and not from a second clock reading, so the
    // two-hour difference is exact and needs no tolerance.
    EXPECT_EQ(issued.expires_at, created + 7200000);

    auto row = t.peek(issued.token);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, TokenKind::Invite);
    EXPECT_EQ(row->user_id, std::nullopt);
    EXPECT_EQ(row->email, "a@example.org");
    EXPECT_EQ(row->note, "");
}

TEST(Tokens, NewVerifyOrResetTokenSupersedesTheUsersOlderOne) {
    TempDb t;
    auto v1 = t.issue(TokenKind::Verify, "u1");
    auto r1 = t.issue(TokenKind::Reset, "u1");
    auto other = t.issue(TokenKind::Verify, "u2");
    // Matches v1 in both kind and user, so it retires v1 alone: r1 differs in kind, `other` in
    // user.
    auto v2 = t.issue(TokenKind::Verify, "u1");

    EXPECT_FALSE(t.peek(v1.token));
    // A superseded row isn't deleted. It is marked used with a fixed text in used_by, so it still
    // counts for recent_count.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE id = ?1 AND used_by = 'superseded' AND used_at IS NOT NULL",
                      Params{v1.id}),
              1);
    expect_expired([&] { t.consume(v1.token, TokenKind::Verify); });
    // Other kinds and other users keep theirs.
    EXPECT_TRUE(t.peek(r1.token));
    EXPECT_TRUE(t.peek(other.token));
    EXPECT_EQ(t.consume(v2.token, TokenKind::Verify).id, v2.id);
}

TEST(Tokens, InvitationsAndUserlessTokensAreNeverSuperseded) {
    TempDb t;
    auto i1 = t.issue(TokenKind::Invite, std::nullopt);
    auto i2 = t.issue(TokenKind::Invite, std::nullopt);
    auto i3 = t.issue(TokenKind::Invite, "u1");  // even one that names a user
    auto i4 = t.issue(TokenKind::Invite, "u1");
    // Without a user there is no owner whose older token could be matched, so even the Verify kind
    // leaves the earlier one usable.
    auto v1 = t.issue(TokenKind::Verify, std::nullopt);
    auto v2 = t.issue(TokenKind::Verify, std::nullopt);
    for (const auto* tok : {&i1, &i2, &i3, &i4, &v1, &v2}) EXPECT_TRUE(t.peek(tok->token)) << tok->id;
}

TEST(Tokens, IssuePurgesRowsExpiredMoreThanThirtyDaysAgo) {
    TempDb t;
    // Taken before the issue, whose own clock is then the same or later. A row one millisecond
    // past the limit here can therefore only be further past it when the purge runs.
    const auto now = db::now_ms();
    t.db.run_sync([&](Tx& tx) {
        const char* sql =
            "INSERT INTO email_tokens (id, hash, kind, created_at, expires_at, used_at) VALUES (?1, ?2, 'verify', 1, ?3, ?4)";
        tx.exec(sql, Params{"old", "h-old", now - tokens::kPurgeAfterMs - 1, nullptr});
        // Already used, to show that the purge goes by expiry and not by whether the token was
        // spent.
        tx.exec(sql, Params{"old-used", "h-old-used", now - tokens::kPurgeAfterMs - 1000, std::int64_t{5}});
        // Well inside the 30 days (the issue's own clock reads a little later than `now`).
        tx.exec(sql, Params{"recent", "h-recent", now - tokens::kPurgeAfterMs + 60000, nullptr});
        // Expired but kept: expiry ends a token's use at once, while its row stays until the purge
        // limit.
        tx.exec(sql, Params{"expired-today", "h-today", now - 1000, nullptr});
    });
    // The purge is part of issuing, and an invitation clears old rows of the verify kind too.
    t.issue(TokenKind::Invite, std::nullopt);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE id IN ('old', 'old-used')"), 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE id IN ('recent', 'expired-today')"), 2);
}

TEST(Tokens, ConsumeIsSingleUseAndKindChecked) {
    TempDb t;
    auto reset = t.issue(TokenKind::Reset, "u1");

    // Offered for another purpose: refused, and it stays usable for its own.
    expect_expired([&] { t.consume(reset.token, TokenKind::Verify); });
    ASSERT_TRUE(t.peek(reset.token));

    // The refused attempt above must have left used_at null, or this call would fail as well.
    auto row = t.consume(reset.token, TokenKind::Reset, "u1");
    EXPECT_EQ(row.id, reset.id);
    EXPECT_EQ(row.used_at, std::nullopt);  // the row as it was before the update
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE id = ?1 AND used_by = 'u1' AND used_at IS NOT NULL",
                      Params{reset.id}),
              1);

    // The lifetime has not run out, so only the used mark can cause this refusal.
    expect_expired([&] { t.consume(reset.token, TokenKind::Reset); });
    EXPECT_FALSE(t.peek(reset.token));

    // Without used_by the column stays null.
    auto invite = t.issue(TokenKind::Invite, std::nullopt);
    t.consume(invite.token, TokenKind::Invite);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens WHERE id = ?1 AND used_by IS NULL AND used_at IS NOT NULL",
                      Params{invite.id}),
              1);
}

TEST(Tokens, LengthLimitsAndExpiry) {
    TempDb t;
    auto v = t.issue(TokenKind::Verify, "u1");
    // The exact boundaries of the text length.
    EXPECT_FALSE(t.peek(""));
    // 200 bytes is an allowed length and 201 is not, yet both come back empty because neither text
    // is stored. The rows inserted below are what separates a miss from the length limit.
    EXPECT_FALSE(t.peek(std::string(200, 'a')));
    EXPECT_FALSE(t.peek(std::string(201, 'a')));
    expect_expired([&] { t.consume("", TokenKind::Verify); });
    expect_expired([&] { t.consume(std::string(201, 'a'), TokenKind::Verify); });
    // A stored 201-byte token text is never looked up, 200 bytes is.
    t.db.run_sync([&](Tx& tx) {
        const char* sql = "INSERT INTO email_tokens (id, hash, kind, created_at, expires_at) VALUES (?1, ?2, 'verify', 1, ?3)";
        // Both rows are unexpired and stored under the correct hash, so only the length of the
        // text can explain a different answer.
        tx.exec(sql, Params{"len200", auth::token_hash(std::string(200, 'b')), db::now_ms() + 60000});
        tx.exec(sql, Params{"len201", auth::token_hash(std::string(201, 'b')), db::now_ms() + 60000});
    });
    EXPECT_TRUE(t.peek(std::string(200, 'b')));
    EXPECT_FALSE(t.peek(std::string(201, 'b')));

    // At exactly expires_at the token is expired; a millisecond-scale future one is usable.
    ASSERT_TRUE(t.peek(v.token));
    // The peek that follows reads the same millisecond or a later one. If it is the same, the
    // token is refused only because expires_at equal to now already counts as expired.
    t.db.run_sync([&](Tx& tx) { tx.exec("UPDATE email_tokens SET expires_at = ?1 WHERE id = ?2", Params{db::now_ms(), v.id}); });
    EXPECT_FALSE(t.peek(v.token));
    expect_expired([&] { t.consume(v.token, TokenKind::Verify); });
}

TEST(Tokens, RecentCountCoversTheLastHour) {
    TempDb t;
    auto a = t.issue(TokenKind::Verify, "u1");
    t.issue(TokenKind::Verify, "u1");  // supersedes a, still counted
    t.issue(TokenKind::Reset, "u1");
    t.issue(TokenKind::Verify, "u2");
    auto count = [&](const char* user, TokenKind kind) {
        return t.db.run_sync([&](Tx& tx) { return tokens::recent_count(tx, user, kind); });
    };
    // Two of u1's three tokens are Verify ones, the superseded one included; the Reset token and
    // u2's token are left out by kind and user.
    EXPECT_EQ(count("u1", TokenKind::Verify), 2);
    EXPECT_EQ(count("u1", TokenKind::Reset), 1);
    EXPECT_EQ(count("u1", TokenKind::Invite), 0);
    t.db.run_sync([&](Tx& tx) {
        // One millisecond more than an hour ago, so this row drops out of the window and the count
        // goes from 2 to 1.
        tx.exec("UPDATE email_tokens SET created_at = ?1 WHERE id = ?2", Params{db::now_ms() - 3600001, a.id});
    });
    EXPECT_EQ(count("u1", TokenKind::Verify), 1);
}

TEST(Tokens, FailedTransactionKeepsNothing) {
    TempDb t;
    auto v1 = t.issue(TokenKind::Verify, "u1");
    EXPECT_THROW(t.db.run_sync([&](Tx& tx) {
        // Inside the transaction this retires v1 and adds a row. The exception then leaves the
        // callback, and both changes must be rolled back together, or the user would be left with
        // no working link.
        tokens::issue(tx, tokens::NewToken{.kind = TokenKind::Verify, .user_id = std::string_view("u1"), .ttl_ms = 1000});
        throw ApiError::bad("later step failed");
    }),
                 ApiError);
    EXPECT_TRUE(t.peek(v1.token));  // not superseded
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM email_tokens"), 1);
}

TEST(Tokens, LinkAndKindTexts) {
    Config cfg;
    // No trailing slash: the link appends "/account/", the kind's text and the token parameter
    // directly.
    cfg.public_url = "https://sync.example.org";
    EXPECT_EQ(tokens::link(cfg, TokenKind::Reset, "abc_-1"), "https://sync.example.org/account/reset?token=abc_-1");
    EXPECT_EQ(tokens::link(cfg, TokenKind::Invite, "t"), "https://sync.example.org/account/invite?token=t");
    EXPECT_EQ(tokens::kind_text(TokenKind::Verify), "verify");
}

// ---------------------------------------------------------------- account e-mail rules

TEST(AccountEmail, NormalizeAndValidate) {
    // An empty `out` means that both functions must refuse the input. Otherwise valid_email
    // accepts it untrimmed, and normalize_email returns `out`.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // "@example.org" has 12 bytes, which leaves 242 for the local part and 254 in total. One more
    // "a" in front makes the 255-byte case.
    const std::string local254 = std::string(254 - std::string("@example.org").size(), 'a');
    const Case cases[] = {
        {"  Anna.Smith@Example.ORG\t", "Anna.Smith@Example.ORG"},  // trimmed, case kept
        {"\u00a0user+tag@mail.example.com\u3000", "user+tag@mail.example.com"},
        {local254 + "@example.org", local254 + "@example.org"},  // 254 bytes
        {"a" + local254 + "@example.org", std::nullopt},         // 255 bytes
        {"user@localhost", std::nullopt},                        // domain without a dot
        {"@example.org", std::nullopt},
        {"user@.example.org", std::nullopt},
        {"user@example.org.", std::nullopt},
        {"us er@example.org", std::nullopt},
        {"us,er@example.org", std::nullopt},
        {"user;x@example.org", std::nullopt},
        {"Anna <anna@example.org>", std::nullopt},
        {"<anna@example.org>", std::nullopt},
        {"user@exa\x01mple.org", std::nullopt},
        {"user\u0085@example.org", std::nullopt},  // C1 control
        {"user.@example.org", std::nullopt},
        {"a..b@example.org", std::nullopt},
        {"a@b@example.org", std::nullopt},
        {"user@-example.org", std::nullopt},
        {"user@example..org", std::nullopt},
        {"noatsign.example.org", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.out) {
            EXPECT_TRUE(mail::valid_email(c.in));
            EXPECT_EQ(routes::account::normalize_email(c.in), *c.out);
        } else {
            EXPECT_FALSE(mail::valid_email(c.in));
            auto e = error_of([&] { routes::account::normalize_email(c.in); });
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), "invalid email");
        }
    }
}

TEST(AccountEmail, SendVerificationDoesNothingWithoutMail) {
    test::TestState ts;
    AppState& st = ts.state();
    // The premise of the test: with a working mailer, the false results below would mean something
    // else.
    ASSERT_TRUE(st.mailer.disabled());
    for (int i = 0; i < 3; ++i) {
        // Not even an unknown user is looked up while mail is off.
        EXPECT_FALSE(st.db.run_sync([&](Tx& tx) { return routes::account::send_verification(tx, st, "u1"); }));
        EXPECT_FALSE(st.db.run_sync([&](Tx& tx) { return routes::account::send_verification(tx, st, "nobody"); }));
    }
    // Even repeated calls must leave no token row behind. COUNT always yields one row, so the
    // result can be dereferenced.
    EXPECT_EQ(st.db.run_sync([](Tx& tx) {
        return *tx.row("SELECT COUNT(*) FROM email_tokens", Params{}, [](const Row& r) { return r.i64(0); });
    }), 0);
}

TEST(AccountEmail, UserLocale) {
    TempDb t;
    auto cs = [&](const char* id) { return t.db.run_sync([&](Tx& tx) { return routes::account::user_locale_cs(tx, id); }); };
    // No settings row exists yet, and that has to read as "not Czech" and not as an error.
    EXPECT_FALSE(cs("u1"));
    t.db.run_sync([](Tx& tx) {
        tx.exec("INSERT INTO user_settings (user_id, locale) VALUES ('u1', 'cs'), ('u2', 'en')");
    });
    EXPECT_TRUE(cs("u1"));
    EXPECT_FALSE(cs("u2"));
}
