// The account pages: the page kit in-process, and every page over raw HTTP against the real
// server (the refusals a browser's own validation would block included).
#include "routes/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "routes/auth.hpp"
#include "support/server.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"
#include "tokens.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using routes::pages::error_text;
using routes::pages::esc;
using routes::pages::is_cs;
using tokens::TokenKind;

// Checks the account pages at two levels: the rendering functions called directly, and the verify,
// reset and invite endpoints of a running server. The direct cases compare returned HTML and
// headers with literals, using a TestState where configuration or tokens are needed. The HTTP
// cases build a Site, write users, teams and tokens straight into the server's SQLite file, send
// GET and POST requests, then read the tables again to see what a request changed. Users are
// created before their tokens, because a token carries the user's id. The browser case seeds the
// same way but lets Chromium fill in and submit the forms.
constexpr std::string_view kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";
// Site::user hashes this for the accounts it creates. The tests don't sign in with it; it gives
// each account a real hash that can be compared before and after a request.
const std::string kOldPw = "old password 1";
// The wording differs on purpose from error_text's "The link is no longer valid.", so a match in a
// response shows that the full expired page was sent and not an error line inside a form. The
// Czech constant differs from its error text in the same way.
const std::string kExpiredEn = "This link is no longer valid";
const std::string kExpiredCs = "Tento odkaz už neplatí";

// A null pointer becomes an absent value while "" stays a present, empty one. The language table
// needs that difference: a lang of "" still overrides an Accept-Language of "cs".
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// ---------------------------------------------------------------------------------------------
// The page kit

TEST(PageKit, EscapesTheFiveCharactersOnly) {
    // The ampersands of the produced entities must not be escaped again. Replacing "<" first and
    // "&" afterwards would turn "&lt;" into "&amp;lt;" and fail here.
    EXPECT_EQ(esc("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
    // Multi-byte UTF-8 passes through byte for byte, as do the slash, the equals sign and the
    // semicolon.
    EXPECT_EQ(esc("Žluťoučký kůň / a=b;"), "Žluťoučký kůň / a=b;");
    // Text that is already escaped gets escaped once more, so callers must pass raw text and do so
    // exactly once.
    EXPECT_EQ(esc("&amp;"), "&amp;amp;");
}

// The lang value, when present, settles the language alone, and Accept-Language counts only
// without it. That is why {"en", "cs"} expects English.
TEST(PageKit, LanguageChoice) {
    struct Case {
        const char* lang;
        const char* accept;
        bool cs;
    };
    // A lang value is matched by its lower-case beginning: "czech" and "cs-CZ" pass, "CS" and "c"
    // don't. In Accept-Language only the first entry counts, with blanks, letter case, region and
    // q-value ignored, so "CS-cz,en" is Czech but "en-US,cs;q=0.9" is not. "cz" is accepted as a
    // lang value only, since the header's language code is "cs".
    const Case cases[] = {
        {"cz", nullptr, true},          {"cs-CZ", nullptr, true},      {"czech", nullptr, true},
        {"CS", nullptr, false},         {"c", nullptr, false},         {"", "cs", false},
        {"en", "cs", false},            {nullptr, "CS-cz,en", true},   {nullptr, " cs", true},
        {nullptr, "\tcs ,en", true},    {nullptr, "cs;q=0.5, en", true}, {nullptr, "en-US,cs;q=0.9", false},
        {nullptr, "cz", false},         {nullptr, "cs\xC3\xA9", false}, {nullptr, "c", false},
        {nullptr, nullptr, false},      {nullptr, "", false},
    };
    for (const auto& c : cases) {
        // A null accept leaves the header out altogether, which is a different input from the last
        // row, where the header is set but empty.
        http::Headers h;
        if (c.accept) h.set("accept-language", c.accept);
        // The rows have no names, so a failure prints both inputs to identify its row.
        EXPECT_EQ(is_cs(opt(c.lang), h), c.cs) << (c.lang ? c.lang : "(none)") << " / " << (c.accept ? c.accept : "(none)");
    }
}

TEST(PageKit, ErrorTexts) {
    struct Case {
        ApiError error;
        std::string en;
        std::string cs;
    };
    // Password, user name, taken name, rate limit and expiry have their own text in both
    // languages. The other messages come through unchanged in English even when Czech is asked
    // for. The internal error is the exception to passing through: its detail "db: disk I/O error"
    // must not reach the page, only "internal error".
    const Case cases[] = {
        {ApiError::bad("password must be 10-256 characters"), "The password must have 10–256 characters.",
         "Heslo musí mít 10–256 znaků."},
        {ApiError::bad("username must be 3-32 characters [a-z0-9_.-]"), "User name: 3–32 characters a–z, 0–9, _ . -",
         "Uživatelské jméno: 3–32 znaků a–z, 0–9, _ . -"},
        {ApiError::conflict("username is taken"), "This user name is taken.", "Toto uživatelské jméno je obsazené."},
        {ApiError::conflict("this email belongs to another account"), "this email belongs to another account",
         "this email belongs to another account"},
        {ApiError::bad("invalid email"), "invalid email", "invalid email"},
        {ApiError::bad("name must be 1-64 characters"), "name must be 1-64 characters", "name must be 1-64 characters"},
        {ApiError::rate_limited(60), "Too many attempts, try again in a minute.", "Příliš mnoho pokusů, zkuste to za minutu."},
        {ApiError::expired(), "The link is no longer valid.", "Odkaz už neplatí."},
        {ApiError::internal("db: disk I/O error"), "internal error", "internal error"},
        {ApiError::not_found(), "not found", "not found"},
        {ApiError::forbidden("registration is closed; ask an administrator"),
         "registration is closed; ask an administrator", "registration is closed; ask an administrator"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(c.error, false), c.en) << c.error.message();
        EXPECT_EQ(error_text(c.error, true), c.cs) << c.error.message();
    }
}

TEST(PageKit, SkeletonAndHeaders) {
    // The title is plain text and gets escaped, "A<b" becoming "A&lt;b", while the body is
    // inserted as finished HTML. Whoever builds a body must therefore escape the values in it
    // first.
    auto r = routes::pages::page(400, true, "A<b", "<p>x</p>");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.get("content-security-policy"), kCsp);
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    // The start and the end of the document are compared exactly. The style rules between them are
    // sampled by a single search, so most of the styling can change without touching this test.
    EXPECT_TRUE(r.body.starts_with("<!doctype html><html lang=\"cs\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                                   "content=\"width=device-width,initial-scale=1\">\n<meta name=\"robots\" "
                                   "content=\"noindex\"><title>A&lt;b · Zendrofax Revev</title><style>\n:root{"))
        << r.body;
    // The quotes around the font name must stay as they are: entities are not decoded inside a
    // style element, so escaping them would break the rule.
    EXPECT_NE(r.body.find("font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;padding:16px}\n"),
              std::string::npos);
    EXPECT_TRUE(r.body.ends_with("small{color:var(--muted)}\n</style></head><body><main><div class=\"brand\">Zendrofax "
                                 "Revev</div><p>x</p></main></body></html>"))
        << r.body;
    // The page for an unusable link is built without saying which reason applied. The HTTP tests
    // below expect the same 410 for used, missing, empty and wrong-kind tokens.
    auto gone = routes::pages::invalid(false);
    EXPECT_EQ(gone.status, 410);
    EXPECT_NE(gone.body.find("<title>Link expired · Zendrofax Revev</title>"), std::string::npos);
    EXPECT_NE(gone.body.find("<h1>This link is no longer valid</h1><p>It was already used"), std::string::npos);
    // The token goes into a quoted attribute, where a raw quote would end the value early. The
    // language travels along as a second hidden field, so the answer to the POST can use the
    // language of the form.
    EXPECT_EQ(routes::pages::hidden("a\"b", true),
              "<input type=\"hidden\" name=\"token\" value=\"a&quot;b\"><input type=\"hidden\" name=\"lang\" value=\"cs\">");
}

TEST(PageKit, InviteFormFootnoteNeedsBothAddresses) {
    struct Case {
        const char* terms;
        const char* privacy;
        bool shown;
    };
    // The footnote needs both addresses; with one missing, the whole sentence is left out and not
    // just its link. The first address holds "&" to show that it is escaped inside the href.
    for (const Case c : {Case{"https://t.example/?a=1&b=2", "https://p.example/", true}, Case{"https://t.example/", nullptr, false},
                         Case{nullptr, "https://p.example/", false}}) {
        // Each case gets a new state, because the configuration is filled in while the state is
        // being built.
        test::TestState ts([&](Config& cfg) {
            cfg.terms_url = opt(c.terms);
            cfg.privacy_url = opt(c.privacy);
        });
        const std::string body = routes::pages::invite_form(ts.state(), "tok", false, std::nullopt, nullptr, "a@example.org");
        // The position is kept, not just whether it was found, because the order of the two links
        // is checked further down.
        const auto terms = body.find("<a href=\"https://t.example/?a=1&amp;b=2\" style=\"color:inherit\">terms</a> · ");
        EXPECT_EQ(terms != std::string::npos, c.shown) << body;
        EXPECT_EQ(body.find("By creating an account") != std::string::npos, c.shown);
        // Only compared when the footnote is shown. Without it the search gives npos, the largest
        // value, which says nothing about order.
        if (c.shown) EXPECT_LT(terms, body.find("privacy policy"));
        EXPECT_NE(body.find("type=\"email\" autocomplete=\"email\" value=\"a@example.org\""), std::string::npos);
    }
}

// A result means that the link is usable, and its second member is the user name to show. An
// unusable token gives no result at all, whatever the reason.
TEST(PageKit, TokenUser) {
    test::TestState ts;
    AppState& st = ts.state();
    struct Issued {
        std::string verify, reset, invite, expired, used, superseded, gone_user;
    } t;
    // The tokens are issued in one transaction and in a fixed order, because issuing a token can
    // make an earlier one unusable.
    st.db.run_sync([&](Tx& tx) {
        const std::string uid = routes::auth::insert_user(tx, "anna", "Anna", "anna@example.org", "x", false);
        const std::string gone = routes::auth::insert_user(tx, "gone", "Gone", std::nullopt, "x", false);
        // The default lifetime of 3600000 ms is one hour, long enough that no token expires by
        // accident while the test runs.
        auto issue = [&](TokenKind k, std::optional<std::string_view> user, std::int64_t ttl = 3600000) {
            return tokens::issue(tx, tokens::NewToken{.kind = k, .user_id = user, .ttl_ms = ttl}).token;
        };
        // The next Verify token for the same user replaces this one, so the two lines can't be
        // swapped. The Reset token issued after them leaves the Verify token usable: replacement
        // works per kind.
        t.superseded = issue(TokenKind::Verify, uid);
        t.verify = issue(TokenKind::Verify, uid);
        t.reset = issue(TokenKind::Reset, uid);
        // No user belongs to an invitation, as the account doesn't exist yet. Another invitation
        // is issued two lines down and this one must stay usable, so invitations without a user
        // don't replace each other.
        t.invite = issue(TokenKind::Invite, std::nullopt);
        // A lifetime of -1 ms puts the expiry before the moment of issue, which gives an expired
        // token without waiting.
        t.expired = issue(TokenKind::Reset, std::nullopt, -1);
        t.used = issue(TokenKind::Invite, std::nullopt);
        (void)tokens::consume(tx, t.used, TokenKind::Invite, std::nullopt);
        // Issued while the account still has its old name. The lookup below returns "deleted-1",
        // so the name is read from the users row at lookup time and not stored with the token.
        t.gone_user = issue(TokenKind::Reset, gone);
        // A deleted account keeps its row under another name; the lookup does not filter it.
        tx.exec("UPDATE users SET username = 'deleted-1', deleted_at = 1, disabled = 1 WHERE id = ?1", Params{gone});
    });
    // Takes the token by value so that it can be moved into the asynchronous call, then waits for
    // the result.
    auto look = [&](std::string token, TokenKind kind) {
        return test::run_sync(routes::pages::token_user(st, std::move(token), kind));
    };
    auto v = look(t.verify, TokenKind::Verify);
    // Stops the test here if the lookup failed, since the next line dereferences the result.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->second, "anna");
    EXPECT_EQ(look(t.reset, TokenKind::Reset)->second, "anna");
    auto inv = look(t.invite, TokenKind::Invite);
    ASSERT_TRUE(inv);
    // The empty name belongs to a usable token without a user. Callers must test whether there is
    // a result, not whether the name is empty.
    EXPECT_EQ(inv->second, "");
    auto gone = look(t.gone_user, TokenKind::Reset);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->second, "deleted-1");
    // A token counts only for the kind it was issued for, even though this one is otherwise
    // usable.
    EXPECT_FALSE(look(t.verify, TokenKind::Reset));
    EXPECT_FALSE(look(t.invite, TokenKind::Verify));
    EXPECT_FALSE(look("", TokenKind::Verify));
    EXPECT_FALSE(look(std::string(201, 'a'), TokenKind::Verify));
    EXPECT_FALSE(look(t.expired, TokenKind::Reset));
    EXPECT_FALSE(look(t.used, TokenKind::Invite));
    EXPECT_FALSE(look(t.superseded, TokenKind::Verify));
    // Looking uses nothing up.
    EXPECT_TRUE(look(t.verify, TokenKind::Verify));
}

// ---------------------------------------------------------------------------------------------
// The pages against the real server

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Fields are written in the order given and repeated names are kept, which the repeated-field
    // test relies on. An empty list gives an empty body.
    std::string out;
    for (const auto& [k, v] : fields) {
        // The output is empty only before the first field, because each field writes at least its
        // "=".
        if (!out.empty()) out += '&';
        // Name and value go through the same loop by pointer, so that the check after the inner
        // loop can tell which of the two was just written.
        for (const std::string* s : {&k, &v}) {
            // The byte must be unsigned. A negative char is not allowed as an argument to isalnum,
            // and its shift below would give a negative index into the digit table.
            for (unsigned char c : *s) {
                if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
                else if (c == ' ') out += '+';
                else {
                    // Other bytes become "%" and two hex digits. "á" is the two bytes C3 and A1:
                    // C3 gives index 12, "C", and index 3, "3", so the letter is sent as "%C3%A1".
                    static const char* hex = "0123456789ABCDEF";
                    out += '%';
                    out += hex[c >> 4];
                    out += hex[c & 15];
                }
            }
            // Written after the name even when the value is empty, so {"token", ""} is sent as
            // "token=" and differs from a form without that field.
            if (s == &k) out += '=';
        }
    }
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs one server for one test and reaches its data from outside. The helpers open the database
// file for the length of a call, so they see what the server has committed and the server sees
// what they wrote.
struct Site {
    test::TestServer srv;
    // The limit has to be in the options before the server is constructed, so it is added in the
    // initializer and not in the constructor body.
    explicit Site(test::ServerOptions o = {}) : srv(with_room(std::move(o))) {}

    // Every /account/ request costs a token of the per-minute sign-in budget; these tests send
    // more than its default of 20.
    static test::ServerOptions with_room(test::ServerOptions o) {
        // Goes in front of the entries a test passed in, which keep their own order after it.
        o.env.insert(o.env.begin(), {"ZD_REVEV_RATE_AUTH_PER_MIN", "1000"});
        return o;
    }

    Db db() const { return Db::open(srv.data_dir() / "zd-revev.sqlite3"); }

    // Creates an account without the pages: the name serves as display name too, and the account
    // counts as verified only when asked. Returns the new id, which the token helper needs.
    std::string user(const std::string& name, std::optional<std::string> email = std::nullopt, bool verified = false) {
        // Hashed before the transaction starts, so that the transaction stays short.
        const std::string hash = auth::hash_password(kOldPw);
        Db d = db();
        return d.run_sync([&](Tx& tx) {
            // The view points into the email parameter, which outlives the synchronous transaction
            // below.
            std::optional<std::string_view> e;
            if (email) e = *email;
            const std::string id = routes::auth::insert_user(tx, name, name, e, hash, false);
            if (verified) tx.exec("UPDATE users SET email_verified_at = 1 WHERE id = ?1", Params{id});
            return id;
        });
    }
    // Returns the token text as it would stand in a link. Arguments left out stay unset in the
    // token, so an invitation is made by passing no user.
    std::string token(TokenKind kind, std::optional<std::string> uid, std::optional<std::string> email = std::nullopt,
                      std::optional<std::string> team = std::nullopt, std::optional<std::string> role = std::nullopt) {
        Db d = db();
        return d.run_sync([&](Tx& tx) {
            tokens::NewToken n{.kind = kind, .ttl_ms = 3600000};
            if (uid) n.user_id = *uid;
            if (email) n.email = *email;
            if (team) n.team_id = *team;
            if (role) n.role = *role;
            return tokens::issue(tx, n).token;
        });
    }
    std::int64_t count(const std::string& sql, const Params& p = {}) const {
        Db d = db();
        return test::count(d, sql, p);
    }
    // An unknown id gives an empty string and not an error, so pass an id that came from the user
    // helper.
    std::string pw_hash(const std::string& uid) const {
        Db d = db();
        return d.run_sync([&](Tx& tx) {
            return tx.row("SELECT pw_hash FROM users WHERE id = ?1", Params{uid}, [](const Row& r) { return r.text(0); })
                .value_or("");
        });
    }
    test::HttpResponse get(const std::string& target, const test::HeaderList& h = {}) const { return srv.get(target, h); }
    // The headers are taken by value because the form content type is appended here. A test that
    // needs another content type calls the server's request method directly.
    test::HttpResponse post(const std::string& path, const Fields& fields, test::HeaderList h = {}) const {
        h.emplace_back("content-type", "application/x-www-form-urlencoded");
        return srv.request("POST", path, h, form_encode(fields));
    }
};

// Searches the raw HTML and respects letter case, so expected text has to be written in its
// escaped form, such as "&lt;x&gt;".
bool has(const test::HttpResponse& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

void expect_page_headers(const test::HttpResponse& r) {
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    // Comparing the full list of values catches a missing header and one that was sent twice, for
    // instance by both the page and a general layer. A lookup of one value would miss the second
    // case.
    EXPECT_EQ(r.all("content-security-policy"), std::vector<std::string>{std::string(kCsp)});
    EXPECT_EQ(r.all("cache-control"), std::vector<std::string>{"no-store"});
    // Confirming, resetting or accepting an invitation must not sign the browser in.
    EXPECT_FALSE(r.has("set-cookie"));
}

TEST(VerifyPage, ConfirmsOnceAndOnlyOnPost) {
    Site s;
    // The account holds the address in mixed case while the token below has it in lower case.
    // Confirmation still succeeds, so the two are compared without regard to case.
    const std::string uid = s.user("anna", "Anna@Example.org");
    const std::string tok = s.token(TokenKind::Verify, uid, "anna@example.org");
    // Opening the link twice shows that a GET uses nothing up; link previews and mail scanners
    // open links too. The address shown here is the token's, in lower case.
    for (int i = 0; i < 2; ++i) {
        auto g = s.get("/account/verify?token=" + tok);
        EXPECT_EQ(g.status, 200);
        expect_page_headers(g);
        EXPECT_TRUE(has(g, "<h1>Confirm your email</h1><p>Address: <strong>anna@example.org</strong></p>"
                           "<form method=\"post\" action=\"/account/verify\"><input type=\"hidden\" name=\"token\" value=\"" +
                               tok + "\"><input type=\"hidden\" name=\"lang\" value=\"en\"><button type=\"submit\">Confirm</button>"))
            << g.body;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE email_verified_at IS NOT NULL"), 0);
    // The form's lang decides over the browser's language.
    auto p = s.post("/account/verify", {{"token", tok}, {"lang", "cs"}}, {{"accept-language", "en"}});
    EXPECT_EQ(p.status, 200);
    expect_page_headers(p);
    EXPECT_TRUE(has(p, "<title>E-mail potvrzen · Zendrofax Revev</title>"));
    EXPECT_TRUE(has(p, "<h1 class=\"ok\">E-mail potvrzen</h1><p>Děkujeme. Adresa <strong>Anna@Example.org</strong> (anna).</p>"
                       "<p>Stránku můžete zavřít a vrátit se do Zendrofax.</p>"))
        << p.body;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND email_verified_at IS NOT NULL", Params{uid}), 1);
    // One audit row after two GETs and one POST: only the confirmation itself is recorded.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit WHERE action = 'auth.email_verified' AND user_id = ?1", Params{uid}), 1);
    // The token is spent now, but the lang field is still honoured, so the expired page comes in
    // Czech.
    auto again = s.post("/account/verify", {{"token", tok}, {"lang", "cs"}});
    EXPECT_EQ(again.status, 410);
    expect_page_headers(again);
    EXPECT_TRUE(has(again, kExpiredCs));
    EXPECT_TRUE(has(again, "<html lang=\"cs\">"));
}

TEST(VerifyPage, UnusableLinksAndConflicts) {
    Site s;
    const std::string uid = s.user("bob", "bob@example.org");
    const std::string reset = s.token(TokenKind::Reset, uid);
    // A token of another kind, a missing one and an empty one all give the same 410, so the page
    // doesn't reveal what was wrong with the link.
    for (const std::string target : {"/account/verify?token=" + reset, std::string("/account/verify"),
                                     std::string("/account/verify?token="), std::string("/account/verify?lang=cs")}) {
        auto r = s.get(target);
        EXPECT_EQ(r.status, 410) << target;
        expect_page_headers(r);
    }
    // Without lang the browser's language decides.
    auto cz = s.get("/account/verify?token=x", {{"accept-language", "cs-CZ,en;q=0.5"}});
    EXPECT_TRUE(has(cz, kExpiredCs));

    // A token issued for another address than the account holds now.
    const std::string old = s.token(TokenKind::Verify, uid, "old@example.org");
    // The form is still shown, because the GET only looks the token up. The address is compared
    // with the account's when the form is posted.
    EXPECT_EQ(s.get("/account/verify?token=" + old).status, 200);
    auto changed = s.post("/account/verify", {{"token", old}});
    EXPECT_EQ(changed.status, 410);
    EXPECT_TRUE(has(changed, kExpiredEn));

    // Another account verified the address meanwhile: 400, English message in both languages.
    s.user("carl", "BOB@example.org", true);
    for (const char* lang : {"en", "cs"}) {
        // Each round issues its own token, because a new one for the same user and kind replaces
        // the one before.
        const std::string tok = s.token(TokenKind::Verify, uid, "bob@example.org");
        auto r = s.post("/account/verify", {{"token", tok}, {"lang", lang}});
        EXPECT_EQ(r.status, 400);
        expect_page_headers(r);
        EXPECT_TRUE(has(r, "<title>Error · Zendrofax Revev</title>")) << r.body;
        EXPECT_TRUE(has(r, "<h1 class=\"err\">this email belongs to another account</h1>")) << r.body;
        // Refused as a whole: the token stays usable, nothing is verified.
        EXPECT_EQ(s.get("/account/verify?token=" + tok).status, 200);
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE id = ?1 AND email_verified_at IS NOT NULL", Params{uid}), 0);
}

TEST(ResetPage, SetsThePasswordOnceAndEndsSessions) {
    Site s;
    const std::string uid = s.user("dora");
    {
        Db d = s.db();
        d.run_sync([&](Tx& tx) {
            // Inserted directly, since only the row matters and nobody signs in with it. Both
            // expiry times lie far in the future, so the session is still live when the reset has
            // to end it.
            tx.exec("INSERT INTO sessions (id, user_id, access_hash, refresh_hash, access_exp, refresh_exp, "
                    "created_at, ip) VALUES ('s1', ?1, 'a', 'r', 9999999999999, 9999999999999, 1, 'x')",
                    Params{uid});
        });
    }
    const std::string tok = s.token(TokenKind::Reset, uid);
    // The link's lang gives a Czech form, while the POST below sends "en" and is answered in
    // English. The language is decided anew for each request.
    auto g = s.get("/account/reset?token=" + tok + "&lang=cs");
    EXPECT_EQ(g.status, 200);
    expect_page_headers(g);
    EXPECT_TRUE(has(g, "<title>Obnovení hesla · Zendrofax Revev</title>"));
    EXPECT_TRUE(has(g, "<h1>Nastavte nové heslo</h1><p>Účet: <strong>dora</strong></p><form method=\"post\" "
                       "action=\"/account/reset\">"))
        << g.body;
    // These length attributes are checked by a browser only. Raw requests skip them, so the server
    // applies the same rule itself, as the next test shows.
    EXPECT_TRUE(has(g, "\n<label for=\"pw\">Nové heslo (alespoň 10 znaků)</label><input id=\"pw\" name=\"password\" "
                       "type=\"password\" autocomplete=\"new-password\" minlength=\"10\" maxlength=\"256\" required>"));
    EXPECT_TRUE(has(g, "\n<button type=\"submit\">Uložit heslo</button></form><p><small>Všechna přihlášená zařízení "
                       "budou odhlášena.</small></p>"));

    const std::string pw = "ten chars!";  // exactly 10
    auto p = s.post("/account/reset", {{"token", tok}, {"lang", "en"}, {"password", pw}, {"password2", pw}});
    EXPECT_EQ(p.status, 200);
    expect_page_headers(p);
    EXPECT_TRUE(has(p, "<h1 class=\"ok\">Password changed</h1><p>Sign in again in Zendrofax as <strong>dora</strong>.</p>"))
        << p.body;
    EXPECT_TRUE(auth::verify_password(pw, s.pw_hash(uid)));
    // Counts sessions that are not revoked and leaves expiry aside, so the zero comes from the
    // reset and not from time passing.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sessions WHERE user_id = ?1 AND revoked = 0", Params{uid}), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit WHERE action = 'auth.password_reset'"), 1);
    auto again = s.post("/account/reset", {{"token", tok}, {"password", pw}, {"password2", pw}});
    EXPECT_EQ(again.status, 410);
    expect_page_headers(again);
}

TEST(ResetPage, RefusedFormsChangeNothing) {
    Site s;
    const std::string uid = s.user("erik");
    const std::string tok = s.token(TokenKind::Reset, uid);
    // Taken before the refused requests and compared after them, to show that none of them wrote a
    // new hash.
    const std::string before = s.pw_hash(uid);
    // Counted in bytes this would pass the minimum of 10, so its refusal shows that the length is
    // counted in characters.
    const std::string two_byte_10 = "ááááááááá";  // 9 characters, 18 bytes
    struct Case {
        Fields fields;
        std::string message;
    };
    const std::string rule_en = "The password must have 10–256 characters.";
    const std::string rule_cs = "Heslo musí mít 10–256 znaků.";
    // A missing password2 counts as empty and doesn't match. When both are missing they are equal,
    // so the length rule answers instead. The 9 and 257 character rows lie one step outside the
    // allowed 10 to 256.
    const std::vector<Case> cases{
        {{{"token", tok}, {"password", "abcdefghij"}, {"password2", "abcdefghiJ"}}, "The passwords do not match."},
        {{{"token", tok}, {"lang", "cs"}, {"password", "abcdefghij"}, {"password2", "abcdefghiJ"}}, "Hesla se neshodují."},
        {{{"token", tok}, {"password", "abcdefghij"}}, "The passwords do not match."},
        {{{"token", tok}}, rule_en},
        {{{"token", tok}, {"lang", "cs"}, {"password", ""}, {"password2", ""}}, rule_cs},
        {{{"token", tok}, {"password", "123456789"}, {"password2", "123456789"}}, rule_en},
        {{{"token", tok}, {"lang", "cs"}, {"password", two_byte_10}, {"password2", two_byte_10}}, rule_cs},
        {{{"token", tok}, {"password", std::string(257, 'x')}, {"password2", std::string(257, 'x')}}, rule_en},
    };
    // The rows share one token, so each of them also shows that the refusal before it did not use
    // the token up.
    for (const auto& c : cases) {
        auto r = s.post("/account/reset", c.fields);
        EXPECT_EQ(r.status, 400) << c.message;
        expect_page_headers(r);
        EXPECT_TRUE(has(r, "<p class=\"err\" role=\"alert\">" + c.message + "</p>")) << r.body;
        // The form comes back with the token and no password value.
        EXPECT_TRUE(has(r, "name=\"token\" value=\"" + tok + "\""));
        // The form is rebuilt with the account name, which the request didn't contain; it is
        // looked up again from the token.
        EXPECT_TRUE(has(r, "<strong>erik</strong>"));
        EXPECT_EQ(r.body.find("value=\"abcdefghij\""), std::string::npos);
    }
    EXPECT_EQ(s.pw_hash(uid), before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit WHERE action = 'auth.password_reset'"), 0);
    // 256 two-byte characters pass, so does a 10-character one (the token was still usable).
    const std::string long_ok = [] {
        std::string t;
        // Each "á" takes two bytes, so the result has 256 characters in 512 bytes. A limit counted
        // in bytes would refuse it.
        for (int i = 0; i < 256; ++i) t += "á";
        return t;
    }();
    auto ok = s.post("/account/reset", {{"token", tok}, {"password", long_ok}, {"password2", long_ok}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(auth::verify_password(long_ok, s.pw_hash(uid)));
}

TEST(ResetPage, DisabledOrDeletedAccountGetsTheExpiredPage) {
    Site s;
    const std::string uid = s.user("fred");
    const std::string tok = s.token(TokenKind::Reset, uid);
    {
        Db d = s.db();
        // Disabled after the token was issued, as when an account is closed while a reset link is
        // still open.
        d.run_sync([&](Tx& tx) { tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{uid}); });
    }
    const std::string before = s.pw_hash(uid);
    // The lookup behind the form doesn't filter disabled accounts, so the GET succeeds. The
    // refusal comes with the POST, as the ordinary expired page.
    EXPECT_EQ(s.get("/account/reset?token=" + tok).status, 200);
    auto r = s.post("/account/reset", {{"token", tok}, {"lang", "cs"}, {"password", "abcdefghij"}, {"password2", "abcdefghij"}});
    EXPECT_EQ(r.status, 410);
    EXPECT_TRUE(has(r, kExpiredCs));
    EXPECT_EQ(s.pw_hash(uid), before);
    // A reset link accepts neither a verification token for the same user nor an invitation.
    for (const std::string t : {s.token(TokenKind::Verify, uid, "f@example.org"), s.token(TokenKind::Invite, std::nullopt)})
        EXPECT_EQ(s.get("/account/reset?token=" + t).status, 410);
}

TEST(InvitePage, CreatesTheAccountOnceWithTeamAndAddress) {
    // The angle brackets in the public address show that the success page escapes configured
    // values too.
    Site s({.env = {{"ZD_REVEV_PUBLIC_URL", "https://sync.example.org/<x>"}}});
    const std::string owner = s.user("olga");
    const std::string team = "team-1";
    {
        Db d = s.db();
        d.run_sync([&](Tx& tx) {
            // The team comes before its member row, which refers to it by id.
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{team});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{team, owner});
        });
    }
    // The invitation carries the address, the team and the role itself. The form posts back only
    // the token, so the visitor can't choose a different team or role.
    const std::string tok = s.token(TokenKind::Invite, std::nullopt, "New@Example.org", team, "viewer");
    auto g = s.get("/account/invite?token=" + tok, {{"accept-language", "cs"}});
    EXPECT_EQ(g.status, 200);
    expect_page_headers(g);
    EXPECT_TRUE(has(g, "<title>Pozvánka · Zendrofax Revev</title>"));
    // The pattern allows capitals although stored names are lower case, because the server folds
    // them: "Alice" below becomes "alice".
    EXPECT_TRUE(has(g, "name=\"username\" autocomplete=\"username\" pattern=\"[a-zA-Z0-9_.\\-]{3,32}\" required value=\"\""))
        << g.body;
    EXPECT_TRUE(has(g, "type=\"email\" autocomplete=\"email\" value=\"New@Example.org\""));
    EXPECT_FALSE(has(g, "By creating"));

    const std::string pw = "invited password";
    // Tests the fallbacks: a display name of blanks becomes the user name, and an empty address
    // becomes the invitation's. That address is marked verified at once, as the count below
    // expects.
    auto p = s.post("/account/invite", {{"token", tok}, {"lang", "en"}, {"username", "Alice"}, {"display_name", "  "},
                                        {"email", ""}, {"password", pw}, {"password2", pw}});
    EXPECT_EQ(p.status, 201) << p.body;
    expect_page_headers(p);
    EXPECT_TRUE(has(p, "<h1 class=\"ok\">Your account is ready</h1><p>Sign in to Zendrofax Studio or the Launcher as "
                       "<strong>alice</strong>. Server:</p><p><small>https://sync.example.org/&lt;x&gt;</small></p>"))
        << p.body;
    // The answer is a plain page and must not contain sign-in credentials.
    EXPECT_FALSE(has(p, "access_token"));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE username = 'alice' AND display_name = 'alice' AND "
                      "email = 'New@Example.org' AND email_verified_at IS NOT NULL"),
              1);
    // The join shows that the new account joined the invited team with the invitation's role
    // "viewer".
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM members m JOIN users u ON u.id = m.user_id WHERE u.username = 'alice' AND "
                      "m.team_id = ?1 AND m.role = 'viewer'",
                      Params{team}),
              1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM notifications WHERE kind = 'team_added'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit WHERE action = 'auth.register' AND detail LIKE 'invite %'"), 1);
    // Uses a fresh user name, so that the refusal can come only from the spent invitation and not
    // from a name already taken.
    auto again = s.post("/account/invite", {{"token", tok}, {"username", "alice2"}, {"password", pw}, {"password2", pw}});
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(s.get("/account/invite?token=" + tok).status, 410);
}

TEST(InvitePage, RefusedFormsKeepTheInvitation) {
    Site s({.config_toml = std::string("privacy_url = \"https://p.example/\"\nterms_url = \"https://t.example/\"\n")});
    s.user("taken");
    // This address is verified, which makes it unavailable to the invited account later in the
    // table.
    s.user("holder", "held@example.org", true);
    const std::string tok = s.token(TokenKind::Invite, std::nullopt, "inv@example.org");
    const std::string pw = "good password";
    const std::string name_rule_en = "User name: 3–32 characters a–z, 0–9, _ . -";
    const std::string name_rule_cs = "Uživatelské jméno: 3–32 znaků a–z, 0–9, _ . -";
    struct Case {
        Fields fields;
        std::string message;
    };
    // Builds a complete invitation form around the shared token. Empty values are still sent as
    // fields, unlike the one row written out by hand, which leaves the user name out.
    auto f = [&](const char* lang, std::string user, std::string display, std::string email, std::string p1,
                 std::string p2) {
        Fields out{{"token", tok}};
        if (lang) out.emplace_back("lang", lang);
        out.emplace_back("username", user);
        out.emplace_back("display_name", display);
        out.emplace_back("email", email);
        out.emplace_back("password", p1);
        out.emplace_back("password2", p2);
        return out;
    };
    const std::vector<Case> cases{
        {f("en", "newbie", "N", "other@example.org", pw, pw + "x"), "The passwords do not match."},
        {f("cs", "newbie", "N", "", pw, "x"), "Hesla se neshodují."},
        {f("en", "ab", "", "", pw, pw), name_rule_en},
        {f("cs", "", "", "", pw, pw), name_rule_cs},
        {f("cs", std::string(33, 'a'), "", "", pw, pw), name_rule_cs},
        {Fields{{"token", tok}, {"password", pw}, {"password2", pw}}, name_rule_en},
        {f("en", "newbie", "", "", "short", "short"), "The password must have 10–256 characters."},
        {f("cs", "newbie", "", "", std::string(257, 'p'), std::string(257, 'p')), "Heslo musí mít 10–256 znaků."},
        {f("cs", "newbie", "", "", "", ""), "Heslo musí mít 10–256 znaků."},
        {f("en", "Taken", "", "", pw, pw), "This user name is taken."},
        {f("cs", "taken", "", "", pw, pw), "Toto uživatelské jméno je obsazené."},
        {f("en", "newbie", std::string(65, 'd'), "", pw, pw), "name must be 1-64 characters"},
        {f("cs", "newbie", "", "not-an-address", pw, pw), "invalid email"},
        {f("en", "newbie", "", "HELD@example.org", pw, pw), "this email belongs to another account"},
    };
    const std::int64_t users = s.count("SELECT COUNT(*) FROM users");
    for (const auto& c : cases) {
        auto r = s.post("/account/invite", c.fields);
        EXPECT_EQ(r.status, 400) << c.message;
        expect_page_headers(r);
        EXPECT_TRUE(has(r, "<p class=\"err\" role=\"alert\">" + c.message + "</p>")) << c.message << "\n" << r.body;
        EXPECT_TRUE(has(r, "name=\"token\" value=\"" + tok + "\""));
        // The rows mix both languages, so either wording of the footnote will do. It has to
        // survive on the redisplayed form.
        EXPECT_TRUE(has(r, "By creating an account you accept the") || has(r, "Založením účtu souhlasíte s"));
        // The search text has no closing quote, so it also finds a longer value that starts with
        // this password.
        EXPECT_EQ(r.body.find("value=\"" + pw), std::string::npos) << "a password value came back";
    }
    // The submitted values come back escaped, not the invitation's address.
    auto shown = s.post("/account/invite", f("en", "<b>", "D\"q", "x@y.example", pw, "other"));
    // Escaping keeps the typed "<b>" visible as text in the field. The quote in the next value
    // would otherwise end its attribute.
    EXPECT_TRUE(has(shown, "required value=\"&lt;b&gt;\""));
    EXPECT_TRUE(has(shown, "maxlength=\"64\" value=\"D&quot;q\""));
    EXPECT_TRUE(has(shown, "autocomplete=\"email\" value=\"x@y.example\""));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), users);
    // After all the refusals the one invitation is still unused, which the successful POST below
    // depends on.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM email_tokens WHERE kind = 'invite' AND used_at IS NULL"), 1);
    // A different address than the invitation's stays unverified.
    auto ok = s.post("/account/invite", f("cs", "newbie", "Nový", "mine@example.org", pw, pw));
    EXPECT_EQ(ok.status, 201) << ok.body;
    EXPECT_TRUE(has(ok, "<h1 class=\"ok\">Váš účet je připraven</h1>"));
    // The visitor replaced the invited address with another one. The invitation says nothing about
    // that address, so it must be verified separately.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE username = 'newbie' AND display_name = 'Nový' AND "
                      "email = 'mine@example.org' AND email_verified_at IS NULL"),
              1);
}

TEST(Pages, RefusalsOfTheHttpLayer) {
    Site s({.config_toml = std::string("max_json_bytes = 2048\n")});
    const std::string uid = s.user("gina");
    const std::string tok = s.token(TokenKind::Reset, uid);
    const std::string before = s.pw_hash(uid);
    // Wrong method.
    for (const char* path : {"/account/verify", "/account/reset", "/account/invite"}) {
        auto r = s.srv.request("PUT", path, {{"content-type", "application/x-www-form-urlencoded"}}, "token=x");
        EXPECT_EQ(r.status, 405) << path;
        // The header is compared as one exact string, so the order of the methods counts too.
        EXPECT_EQ(r.header("allow"), "GET,HEAD,POST") << path;
    }
    // Not a form.
    auto json = s.srv.request("POST", "/account/reset", {{"content-type", "application/json"}},
                              R"({"token":")" + tok + R"(","password":"abcdefghij","password2":"abcdefghij"})");
    // The content type alone decides: the body holds a usable token and a valid password, and the
    // hash check at the end shows that it had no effect.
    EXPECT_EQ(json.status, 415);
    // A repeated field.
    auto twice = s.post("/account/reset", {{"token", tok}, {"password", "abcdefghij"}, {"password", "abcdefghij"}});
    // This refusal comes as plain text and not as a page, so the usual page header check doesn't
    // apply to it.
    EXPECT_EQ(twice.status, 422);
    EXPECT_EQ(twice.header("content-type"), "text/plain; charset=utf-8");
    // A repeated query parameter gives 400, while a repeated form field gives 422.
    auto twice_q = s.get("/account/reset?token=" + tok + "&token=" + tok);
    EXPECT_EQ(twice_q.status, 400);
    // A body over the service-wide limit.
    const std::string big(3000, 'x');
    // One password of 3000 bytes already exceeds the configured 2048. The size check answers
    // first, with 413, and the 400 of the password rule is never reached.
    auto large = s.post("/account/reset", {{"token", tok}, {"password", big}, {"password2", big}});
    EXPECT_EQ(large.status, 413);
    // A token longer than any issued one is simply unusable.
    auto long_tok = s.post("/account/reset", {{"token", std::string(201, 'a')}, {"password", "abcdefghij"},
                                              {"password2", "abcdefghij"}});
    EXPECT_EQ(long_tok.status, 410);
    // A form without its token, or with an empty one, is an unusable link on every page.
    for (const char* path : {"/account/verify", "/account/reset", "/account/invite"}) {
        // The three forms are an empty body, a filled form without a token and an empty token.
        // None of them reaches the field checks, since the answer is 410 and not 400.
        for (const Fields& f : {Fields{}, Fields{{"lang", "cs"}, {"password", "abcdefghij"}, {"password2", "abcdefghij"}},
                                Fields{{"token", ""}, {"username", "newbie"}}}) {
            auto r = s.post(path, f);
            EXPECT_EQ(r.status, 410) << path;
            expect_page_headers(r);
        }
    }
    EXPECT_EQ(s.pw_hash(uid), before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users"), 1);
    // The real token is still usable after all these refusals, including the ones that carried it.
    EXPECT_EQ(s.get("/account/reset?token=" + tok).status, 200);
}

// ---------------------------------------------------------------------------------------------
// The pages in a real browser: headless Chromium driven over the DevTools protocol by
// tests/support/browser.py, which types into the forms and presses their buttons.

nlohmann::json browse(const nlohmann::json& scenarios) {
    // Removed when the function returns, so it must live until the script has finished reading its
    // input.
    test::TempDir dir;
    const fs::path input = dir.path() / "scenarios.json";
    {
        // The inner block closes the stream, so that everything is on disk before the script
        // starts.
        std::ofstream f(input);
        f << scenarios.dump();
    }
    const std::string script = std::string(ZD_TEST_SOURCE_DIR) + "/support/browser.py";
    test::ProcessOptions o;
    // The limit covers the whole list of scenarios, not a single page.
    o.timeout_s = 240;
    // The shell is needed only for the input redirection. With exec, Python takes its place, so
    // the exit status and the timeout apply to the script itself. The paths stand in single quotes
    // and must not contain one.
    auto r = test::run_process("/bin/sh", {"-c", "exec /usr/bin/python3 '" + script + "' < '" + input.string() + "'"}, o);
    // Never skipped: a browser that cannot start fails the test with its reason.
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty array lets the caller go on to its size check, which then stops the test before
    // results are indexed.
    if (r.status != 0) return nlohmann::json::array();
    // The script's standard output has to be the JSON result and nothing else, or the parse
    // throws.
    return nlohmann::json::parse(r.out);
}

bool contains(const nlohmann::json& j, const char* key, std::string_view text) {
    // The order of the checks matters: indexing a const JSON object with a missing key is not
    // allowed, and get would throw on a value that isn't a string.
    return j.contains(key) && j[key].is_string() && j[key].get<std::string>().find(text) != std::string::npos;
}

TEST(PagesBrowser, EveryPageInBothLanguages) {
    Site s({.env = {{"ZD_REVEV_PUBLIC_URL", "https://sync.example.org"}}});
    const std::string base = "http://127.0.0.1:" + std::to_string(s.srv.port());
    const std::string anna = s.user("anna", "anna@example.org");
    const std::string bert = s.user("bert", "bert@example.org");
    const std::string dora = s.user("dora");
    const std::string emil = s.user("emil");
    // Each language gets its own account and token, because a link works only once.
    const std::string v_en = s.token(TokenKind::Verify, anna, "anna@example.org");
    const std::string v_cs = s.token(TokenKind::Verify, bert, "bert@example.org");
    const std::string r_en = s.token(TokenKind::Reset, dora);
    const std::string r_cs = s.token(TokenKind::Reset, emil);
    const std::string i_en = s.token(TokenKind::Invite, std::nullopt, "alice@example.org");
    const std::string i_cs = s.token(TokenKind::Invite, std::nullopt, "zofie@example.org");
    const std::string pw = "browser password 1";
    using nlohmann::json;
    // The scenarios build on each other. The two Czech reset runs share a token, so the second
    // works only if the mistyped first one left it usable, and the last run needs the first to
    // have spent its link.
    const json scenarios = json::array({
        {{"url", base + "/account/verify?token=" + v_en}, {"submit", "button[type=submit]"}},
        {{"url", base + "/account/verify?token=" + v_cs}, {"accept_language", "cs-CZ,cs;q=0.9"}, {"submit", "button[type=submit]"}},
        {{"url", base + "/account/reset?token=" + r_en},
         {"fill", json::array({json::array({"#pw", pw}), json::array({"#pw2", pw})})},
         {"submit", "button[type=submit]"}},
        // A mistyped second password comes back as the form with its message, in Czech.
        {{"url", base + "/account/reset?token=" + r_cs + "&lang=cs"},
         {"fill", json::array({json::array({"#pw", pw}), json::array({"#pw2", pw + "?"})})},
         {"submit", "button[type=submit]"}},
        {{"url", base + "/account/reset?token=" + r_cs + "&lang=cs"},
         {"fill", json::array({json::array({"#pw", pw}), json::array({"#pw2", pw})})},
         {"submit", "button[type=submit]"}},
        {{"url", base + "/account/invite?token=" + i_en},
         {"fill", json::array({json::array({"#u", "Alice"}), json::array({"#pw", pw}), json::array({"#pw2", pw})})},
         {"submit", "button[type=submit]"}},
        {{"url", base + "/account/invite?token=" + i_cs},
         {"accept_language", "cs"},
         {"fill", json::array({json::array({"#u", "zofie"}), json::array({"#d", "Žofie Nová"}),
                               json::array({"#e", "zofie.nova@example.org"}), json::array({"#pw", pw}),
                               json::array({"#pw2", pw})})},
         {"submit", "button[type=submit]"}},
        // A used link, opened again.
        {{"url", base + "/account/verify?token=" + v_en}},
    });
    const json out = browse(scenarios);
    // The results are matched with the expectations by position, so a missing or extra one must
    // stop the test here.
    ASSERT_EQ(out.size(), scenarios.size()) << out.dump();

    struct Expect {
        int status_before;
        const char* lang;
        const char* title_before;
        int status_after;
        const char* title_after;
        const char* text_after;
    };
    // The order follows the scenarios above; a new scenario needs its row at the same place. The
    // fourth row keeps the form's title after submitting, since a refused form comes back as the
    // same page with status 400.
    const Expect expect[] = {
        {200, "en", "Confirm email · Zendrofax Revev", 200, "Email confirmed · Zendrofax Revev",
         "Thank you. The address anna@example.org (anna)."},
        {200, "cs", "Potvrzení e-mailu · Zendrofax Revev", 200, "E-mail potvrzen · Zendrofax Revev",
         "Děkujeme. Adresa bert@example.org (bert)."},
        {200, "en", "Reset password · Zendrofax Revev", 200, "Password changed · Zendrofax Revev",
         "Sign in again in Zendrofax as dora."},
        {200, "cs", "Obnovení hesla · Zendrofax Revev", 400, "Obnovení hesla · Zendrofax Revev", "Hesla se neshodují."},
        {200, "cs", "Obnovení hesla · Zendrofax Revev", 200, "Heslo změněno · Zendrofax Revev",
         "Přihlaste se znovu v Zendrofax jako emil."},
        {200, "en", "Invitation · Zendrofax Revev", 201, "Welcome · Zendrofax Revev",
         "Sign in to Zendrofax Studio or the Launcher as alice. Server:"},
        {200, "cs", "Pozvánka · Zendrofax Revev", 201, "Vítejte · Zendrofax Revev",
         "Přihlaste se v Zendrofax Studiu nebo Launcheru jako zofie. Server:"},
        {410, "en", "Link expired · Zendrofax Revev", 0, nullptr, nullptr},
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const json& before = out[i]["before"];
        EXPECT_EQ(before["status"], expect[i].status_before) << i << before.dump();
        EXPECT_EQ(before["lang"], expect[i].lang) << i;
        EXPECT_EQ(before["title"], expect[i].title_before) << i;
        // A null title marks a scenario that submits nothing, so there is no second page to
        // compare.
        if (!expect[i].title_after) continue;
        ASSERT_TRUE(out[i].contains("after")) << i;
        const json& after = out[i]["after"];
        EXPECT_EQ(after["status"], expect[i].status_after) << i << after.dump();
        // The page after submitting must have the language of the form before it, including runs
        // where only the Accept-Language header chose Czech.
        EXPECT_EQ(after["lang"], expect[i].lang) << i;
        EXPECT_EQ(after["title"], expect[i].title_after) << i;
        EXPECT_TRUE(contains(after, "text", expect[i].text_after)) << i << after.dump();
    }
    // Index 5 is the English invitation. The server address is in its own paragraph, so it is
    // checked apart from the sentence before it.
    EXPECT_TRUE(contains(out[5]["after"], "text", "https://sync.example.org"));
    // "ok" matches the class of the success heading; the heading's text is "Your account is
    // ready".
    EXPECT_EQ(out[5]["after"]["h1"], "ok");

    // What the browser did is in the database.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE username IN ('anna', 'bert') AND email_verified_at IS NOT NULL"), 2);
    EXPECT_TRUE(auth::verify_password(pw, s.pw_hash(dora)));
    EXPECT_TRUE(auth::verify_password(pw, s.pw_hash(emil)));
    // The scenario for alice leaves the address field alone, so the invitation's address is the
    // one submitted and it counts as verified.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE username = 'alice' AND email = 'alice@example.org' AND "
                      "email_verified_at IS NOT NULL"),
              1);
    // Here the address field was filled with another address, which leaves it unverified. The
    // display name shows that non-ASCII text typed in a browser is stored intact.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM users WHERE username = 'zofie' AND display_name = 'Žofie Nová' AND "
                      "email = 'zofie.nova@example.org' AND email_verified_at IS NULL"),
              1);
}

}  // namespace
}  // namespace zd
