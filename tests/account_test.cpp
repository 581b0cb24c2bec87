// Account self-service through the real server: settings, token information, verification
// requests and the verification of mailed links, read from the SMTP sink.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "db.hpp"
#include "support/server.hpp"
#include "support/smtp_sink.hpp"

using namespace zd;
using nlohmann::json;
using test::bearer;
using test::HeaderList;
using test::HttpResponse;
using test::ServerOptions;
using test::SmtpSink;
using test::TestServer;

namespace {

// Shared by `post`, which splices it in front of the caller's headers, and by the PUT requests,
// which append it or send it alone.
const HeaderList kJson{{"content-type", "application/json"}};

// Both per-minute limits go up to 100000, so a test may send dozens of requests from one host
// without a refusal. The hourly limits on mail are separate and still apply with these settings;
// the tests that count to 429 or to three resets depend on that.
HeaderList limits_off() {
    return {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}, {"ZD_REVEV_RATE_API_PER_MIN", "100000"}};
}

// The port is read while the list is built, so the sink must exist before the server that gets
// this environment. The public URL is the prefix that mailed links are later compared with.
HeaderList with_mail(const SmtpSink& sink) {
    HeaderList env = limits_off();
    env.insert(env.end(), {{"ZD_REVEV_PUBLIC_URL", "https://revev.example.org"},
                           {"ZD_REVEV_SMTP_HOST", "127.0.0.1"},
                           {"ZD_REVEV_SMTP_PORT", std::to_string(sink.port())},
                           {"ZD_REVEV_SMTP_TLS", "none"}});
    return env;
}

// `headers` is taken by value, so splicing in the content type leaves the caller's list alone. The
// body is dumped from a `json` value, which sorts object keys and drops whitespace; a test that
// cares about the exact text sends it through `srv.request` instead.
HttpResponse post(const TestServer& srv, const std::string& path, const json& body, HeaderList headers = {}) {
    headers.insert(headers.begin(), kJson.begin(), kJson.end());
    return srv.request("POST", path, headers, body.dump());
}

// Registers and returns the access token.
std::string register_user(const TestServer& srv, const std::string& name, std::optional<std::string> email = {}) {
    // Each account gets the same password. `change_email` uses it as its default and the login
    // checks repeat it, so a change here has to be made there too.
    json body{{"username", name}, {"password", "correct horse battery"}};
    // Without an address the key is left out altogether instead of being sent as null.
    if (email) body["email"] = *email;
    auto r = post(srv, "/api/auth/register", body);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["access_token"];
}

// Checks the status, then the exact `error` and `message` fields of a JSON refusal. It doesn't
// suit the 422 answers, whose body is plain text.
void expect_error(const HttpResponse& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    // With another status the body may not be JSON at all, and parsing it would throw and hide the
    // status mismatch already reported.
    if (r.status != status) return;
    auto b = json::parse(r.body);
    EXPECT_EQ(b["error"], code);
    EXPECT_EQ(b["message"], message);
}

// Opens the database file of the running server, which lets a test read or arrange state that no
// route offers. It is opened anew on each call, so nothing is held between two steps.
Db database(const TestServer& srv) { return Db::open(srv.data_dir() / "zd-revev.sqlite3"); }

// Returns the first column of the query's row as an integer, so it also serves for single values
// such as `expires_at`. The result is dereferenced directly: the query must yield a row, which
// COUNT(*) always does and a plain column select does only when the table has a match.
std::int64_t count(const TestServer& srv, const std::string& sql) {
    return database(srv).run_sync([&](Tx& tx) { return *tx.row(sql, Params{}, [](const Row& r) { return r.i64(0); }); });
}

// Arranges state behind the server's back, for example a verified or disabled account. An UPDATE
// that matches no row passes silently, so the user name in the SQL must be one registered before.
void exec(const TestServer& srv, const std::string& sql, Params p = {}) {
    database(srv).run_sync([&](Tx& tx) { tx.exec(sql, p); });
}

// The token of the n-th mail (0-based) from the sink: the 43 characters after "?token=".
std::string mailed_token(const SmtpSink& sink, std::size_t n) {
    // The index is 0-based, so mail n is there once n + 1 mails have arrived. Every mail to the
    // sink counts, whatever its kind or recipient.
    auto msgs = sink.wait_for(n + 1);
    // The wait can end with fewer mails. The failure is recorded here and an empty string
    // returned, which callers catch by asserting a size of 43.
    if (msgs.size() <= n) {
        ADD_FAILURE() << "no mail " << n;
        return {};
    }
    const std::string body = msgs[n]["body"];
    const auto at = body.find("?token=");
    // 7 is the length of "?token=". `substr` returns less than 43 characters if the body ends
    // early, so a cut-off token also shows up in the size check.
    return at == std::string::npos ? std::string() : body.substr(at + 7, 43);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(AccountSettings, DefaultsReplaceAndRefusals) {
    // The server belongs to this test alone and sam is its one user, which is why the SQL below
    // can leave out a WHERE clause.
    TestServer srv({.env = limits_off()});
    const std::string tok = register_user(srv, "sam");
    auto get = [&] { return srv.get("/api/me/settings", bearer(tok)); };
    // Takes raw text, because the cases depend on key order, unknown keys and the array form.
    auto put = [&](const std::string& body) {
        HeaderList h = bearer(tok);
        h.insert(h.end(), kJson.begin(), kJson.end());
        return srv.request("PUT", "/api/me/settings", h, body);
    };
    auto r = get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"email_digest":"daily","locale":"en"})");
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM user_settings"), 0);  // reading creates no row

    // The unknown key `extra` is ignored, and the answer has its own fixed key order:
    // `email_digest` comes first although the request put `locale` first.
    r = put(R"({"locale":"cs","email_digest":"off","extra":1})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"email_digest":"off","locale":"cs"})");
    EXPECT_EQ(get().body, R"({"email_digest":"off","locale":"cs"})");

    // A digest stamp survives a later PUT.
    exec(srv, "UPDATE user_settings SET last_digest_at = 777");
    // The array form binds by position, digest first and locale second, so this replaces off/cs
    // with hourly/en.
    EXPECT_EQ(put(R"(["hourly","en"])").body, R"({"email_digest":"hourly","locale":"en"})");
    EXPECT_EQ(count(srv, "SELECT last_digest_at FROM user_settings"), 777);

    struct Case {
        std::string body;
        std::string message;
    };
    // Values must match exactly: a capital letter or a leading space is enough for a refusal. The
    // third case has both fields wrong and gets the digest message, which pins the order of the
    // checks.
    const Case refused[] = {
        {R"({"email_digest":"Daily","locale":"en"})", "email_digest must be off, hourly or daily"},
        {R"({"email_digest":" daily","locale":"en"})", "email_digest must be off, hourly or daily"},
        {R"({"email_digest":"weekly","locale":"EN"})", "email_digest must be off, hourly or daily"},
        {R"({"email_digest":"daily","locale":"EN"})", "locale must be en or cs"},
        {R"({"email_digest":"daily","locale":"de"})", "locale must be en or cs"},
    };
    for (const auto& c : refused) {
        // Adds the body to any failure message, since all cases fail on the same line.
        SCOPED_TRACE(c.body);
        expect_error(put(c.body), 400, "bad_request", c.message);
    }
    // A missing field is a 422 from reading the body, unlike the 400 for a field that is present
    // with a value outside the list.
    EXPECT_EQ(put(R"({"email_digest":"daily"})").status, 422);
    EXPECT_EQ(get().body, R"({"email_digest":"hourly","locale":"en"})");  // unchanged by refusals
    expect_error(srv.get("/api/me/settings"), 401, "unauthorized", "authentication required");
    // The body is a valid one, so the missing token is the only ground for the refusal.
    expect_error(srv.request("PUT", "/api/me/settings", kJson, R"({"email_digest":"off","locale":"en"})"), 401,
                 "unauthorized", "authentication required");
}

// ---------------------------------------------------------------------------------------------
// Verification and token information

class AccountMail : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then doesn't run the test body, so `srv()` and
        // `sink()` are never called on the empty pointers.
        if (!test::sink_available()) GTEST_SKIP() << "python3-aiosmtpd is missing";
        // The sink has to come first: `with_mail` reads its port for the server's environment.
        sink_ = std::make_unique<SmtpSink>();
        srv_ = std::make_unique<TestServer>(ServerOptions{.env = with_mail(*sink_)});
    }
    const TestServer& srv() { return *srv_; }
    SmtpSink& sink() { return *sink_; }
    // Declared before `srv_` on purpose of order: members are destroyed in reverse, so the server
    // goes down while the sink is still there to take its mail.
    std::unique_ptr<SmtpSink> sink_;
    std::unique_ptr<TestServer> srv_;
};

// Follows one link through its life: registration mails it, token-info describes it, verify-email
// redeems it, and after that both routes refuse it. The steps build on each other and can't be
// reordered.
TEST_F(AccountMail, MailedLinkRedeemsEndToEnd) {
    const std::string tok = register_user(srv(), "alice", "Alice@Example.org");
    const std::string token = mailed_token(sink(), 0);
    // Fatal, because each later step needs the token.
    ASSERT_EQ(token.size(), 43u);

    auto info = srv().get("/api/auth/token-info?token=" + token);
    ASSERT_EQ(info.status, 200) << info.body;
    // The server chose the expiry when it stored the token, so it is read back to allow an exact
    // comparison of the whole body. Alice's is the only verify token, hence no filter on the user.
    const auto expires = count(srv(), "SELECT expires_at FROM email_tokens WHERE kind = 'verify'");
    EXPECT_EQ(info.body, R"({"kind":"verify","username":"alice","email":"Alice@Example.org","expires_at":)" +
                             std::to_string(expires) + "}");
    EXPECT_EQ(srv().get("/api/auth/token-info?token=" + token).body, info.body);  // reading uses nothing up

    auto r = post(srv(), "/api/auth/verify-email", {{"token", token}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"username":"alice","email":"Alice@Example.org"})");
    // The access token dates from before the verification and still shows the new state, so no new
    // login is needed.
    EXPECT_EQ(json::parse(srv().get("/api/me", bearer(tok)).body)["email_verified"], true);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.email_verified'"), 1);
    // Used up: both routes refuse it now.
    expect_error(post(srv(), "/api/auth/verify-email", {{"token", token}}), 410, "expired", "link expired");
    // For the same used token the two routes answer differently: 410 from redeeming, 404 from
    // token-info.
    expect_error(srv().get("/api/auth/token-info?token=" + token), 404, "not_found", "not found");
    // Verified now: a further request is a conflict.
    expect_error(post(srv(), "/api/me/email/verify-request", json::object(), bearer(tok)), 409, "conflict",
                 "the email is already verified");
}

// Runs each kind of token through token-info and verify-email. Token-info describes any live token
// whatever its kind; verify-email accepts only a live one of kind `verify`.
TEST_F(AccountMail, TokenStates) {
    const std::string tok = register_user(srv(), "bob", "bob@example.org");
    const std::string first = mailed_token(sink(), 0);
    auto again = post(srv(), "/api/me/email/verify-request", json::object(), bearer(tok));
    EXPECT_EQ(again.body, R"({"sent":true})");
    const std::string second = mailed_token(sink(), 1);
    // If both mails carried one token, the superseded case below would prove nothing.
    ASSERT_NE(first, second);
    // Tokens of other kinds and an expired one, stored the way the token store keeps them.
    auto store = [&](const std::string& raw, const std::string& kind, std::int64_t expires) {
        // INSERT from SELECT copies bob's id and address, so the row fits his account and only the
        // kind or the expiry can cause a refusal. The table holds the SHA-256 hex of the token,
        // while the requests send the raw text. The id is derived from the raw text to stay
        // unique.
        exec(srv(),
             "INSERT INTO email_tokens (id, hash, kind, user_id, email, note, created_at, expires_at) "
             "SELECT ?1, ?2, ?3, id, email, '', 1, ?4 FROM users WHERE username = 'bob'",
             Params{"id-" + raw, crypto::sha256_hex(raw), kind, expires});
    };
    // Times are in milliseconds, so this lies in the year 2096 and the token can't expire during a
    // run.
    const std::int64_t later = 4'000'000'000'000;
    store("reset-token-0123456789", "reset", later);
    store("invite-token-0123456789", "invite", later);
    // 1000 is one second after the 1970 epoch, long past.
    store("expired-token-0123456789", "verify", 1000);

    struct Case {
        std::string name, token;
        int info_status, verify_status;
    };
    // The two statuses are those of token-info and of verify-email. Reset and invite tokens give
    // 200 and then 410: they are live, but not for verifying. Empty, overlong and unknown tokens
    // get the same answers as an expired one.
    const Case cases[] = {
        {"superseded", first, 404, 410},
        {"reset kind", "reset-token-0123456789", 200, 410},
        {"invite kind", "invite-token-0123456789", 200, 410},
        {"expired", "expired-token-0123456789", 404, 410},
        {"unknown", std::string(43, 'x'), 404, 410},
        {"empty", "", 404, 410},
        {"too long", std::string(201, 'a'), 404, 410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(srv().get("/api/auth/token-info?token=" + c.token).status, c.info_status);
        auto r = post(srv(), "/api/auth/verify-email", {{"token", c.token}});
        EXPECT_EQ(r.status, c.verify_status) << r.body;
    }
    // A refused token of another kind stays usable for its own purpose.
    auto reset = srv().get("/api/auth/token-info?token=reset-token-0123456789");
    EXPECT_EQ(json::parse(reset.body)["kind"], "reset");
    // Leaving the parameter out is a 400, whereas the empty value in the table above is a 404.
    EXPECT_EQ(srv().get("/api/auth/token-info").status, 400);
    // The newest link works.
    EXPECT_EQ(post(srv(), "/api/auth/verify-email", {{"token", second}}).status, 200);
}

// One token is tried three times while the database changes around it. The first two tries are
// refused and must leave it unused, or the last could not succeed.
TEST_F(AccountMail, VerificationFollowsTheAccountsAddress) {
    register_user(srv(), "carol", "carol@example.org");
    const std::string token = mailed_token(sink(), 0);
    // The address changed after the mail: the link verifies nothing and is not used up.
    exec(srv(), "UPDATE users SET email = 'other@example.org' WHERE username = 'carol'");
    expect_error(post(srv(), "/api/auth/verify-email", {{"token", token}}), 410, "expired", "link expired");
    // An open row after the 410 shows that the refusal rolled nothing forward: `used_at` is still
    // null.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE used_at IS NULL AND kind = 'verify'"), 1);
    // Another case of the same address still matches; the answer carries the stored form.
    exec(srv(), "UPDATE users SET email = 'CAROL@example.org' WHERE username = 'carol'");
    // Meanwhile another live account verified that address: conflict, token kept.
    register_user(srv(), "dave");
    // The capitals differ from both carol's stored address and the one in her token, so the
    // conflict check has to ignore case as well. The address and its stamp are set directly
    // because dave registered without one.
    exec(srv(), "UPDATE users SET email = 'carol@EXAMPLE.org', email_verified_at = 5 WHERE username = 'dave'");
    expect_error(post(srv(), "/api/auth/verify-email", {{"token", token}}), 409, "conflict",
                 "this email belongs to another account");
    // A deletion stamp is enough to free the address; dave's row and its verified address stay in
    // the table.
    exec(srv(), "UPDATE users SET deleted_at = 9 WHERE username = 'dave'");
    auto r = post(srv(), "/api/auth/verify-email", {{"token", token}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The answer has CAROL in capitals as stored now, although the token was made for the
    // lower-case form.
    EXPECT_EQ(r.body, R"({"username":"carol","email":"CAROL@example.org"})");
}

// Covers the refusals before any mail is sent and then the hourly limit, which counts tokens made
// for the account and not calls to this route.
TEST_F(AccountMail, VerifyRequestChecksAndHourlyLimit) {
    const std::string none = register_user(srv(), "noaddr");
    expect_error(post(srv(), "/api/me/email/verify-request", json::object(), bearer(none)), 400, "bad_request",
                 "add an email address first");
    expect_error(post(srv(), "/api/me/email/verify-request", json::object()), 401, "unauthorized",
                 "authentication required");

    const std::string tok = register_user(srv(), "erin", "erin@example.org");  // the registration's token counts
    // One token from registration plus these four makes five, the most allowed in an hour; the
    // next request is the sixth.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto r = post(srv(), "/api/me/email/verify-request", json::object(), bearer(tok));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"sent":true})");
    }
    auto r = post(srv(), "/api/me/email/verify-request", json::object(), bearer(tok));
    expect_error(r, 429, "rate_limited", "too many requests");
    // The wait is given in seconds, so 900 asks for a quarter of an hour.
    EXPECT_EQ(r.header("retry-after"), "900");
    // Five mails match the five tokens: the refused request sent none.
    EXPECT_EQ(sink().wait_for(5).size(), 5u);
    // Only the newest of the five links is usable.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE used_at IS NULL AND kind = 'verify'"), 1);
    // Each new link retires the one before it, so of five tokens four carry the mark and one stays
    // open.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE used_by = 'superseded'"), 4);
}

// Eight requests go past the limit of five and none is refused: without SMTP no token is stored,
// so there is nothing to count.
TEST(AccountNoMail, VerifyRequestSendsNothing) {
    TestServer srv({.env = limits_off()});
    const std::string tok = register_user(srv, "fay", "fay@example.org");
    for (int i = 0; i < 8; ++i) {
        auto r = post(srv, "/api/me/email/verify-request", json::object(), bearer(tok));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"sent":false})");
    }
    // Zero also covers fay's registration, which stores no token either when there is no mail.
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM email_tokens"), 0);
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM mail_outbox"), 0);
}

}  // namespace

namespace {

TEST(AccountApiDoc, EntriesOfTheAccountRoutes) {
    // Runs the program's `openapi` command, which prints the document to standard output; no
    // server is started.
    auto r = test::run_command({"openapi"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The document is const, so `operator[]` can't add a missing key and each route or schema
    // named below must exist in the output.
    const json doc = json::parse(r.out);
    const json& paths = doc["paths"];
    EXPECT_EQ(paths["/api/me/email/verify-request"]["post"]["operationId"], "verify_request");
    EXPECT_EQ(paths["/api/me/email/verify-request"]["post"]["security"], json::parse(R"([{"bearer":[]}])"));
    // A mailed link may be opened in a browser that isn't logged in, so this route carries no
    // bearer requirement.
    EXPECT_FALSE(paths["/api/auth/verify-email"]["post"].contains("security"));
    EXPECT_EQ(paths["/api/auth/token-info"]["get"]["parameters"],
              json::parse(R"([{"name":"token","in":"query","required":true,"schema":{"type":"string"}}])"));
    EXPECT_EQ(paths["/api/me/settings"]["put"]["tags"], json::array({"account"}));
    const json& s = doc["components"]["schemas"];
    // The username and the address are optional because an invitation may belong to no account and
    // name no address.
    EXPECT_EQ(s["TokenInfo"]["required"], json::array({"kind", "expires_at"}));
    // A type given as an array with "null" is how JSON Schema writes a nullable string.
    EXPECT_EQ(s["TokenInfo"]["properties"]["username"]["type"], json::array({"string", "null"}));
    EXPECT_EQ(s["Settings"]["properties"]["locale"]["description"], "`en` or `cs` (emails).");
    EXPECT_EQ(s["SentResp"]["properties"]["sent"]["description"],
              "`false` when the server has no SMTP: ask an administrator for a link.");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Password reset

// Polls until the query counts `n` (the request's work runs detached after the answer).
bool wait_count(const TestServer& srv, const std::string& sql, std::int64_t n) {
    // 250 polls with 20 ms between them give about five seconds, plus the time of the queries. The
    // test is for equality, so a count that passes `n` between two polls ends in false after the
    // full wait.
    for (int i = 0; i < 250; ++i) {
        if (count(srv, sql) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// `login` may be a user name or a verified address; the test below uses both.
HttpResponse reset_request(const TestServer& srv, const std::string& login) {
    return post(srv, "/api/auth/password-reset/request", {{"login", login}});
}

// The answer must not reveal whether an account exists or can be reset, so the effects are checked
// through the token table, the audit log and the sink.
TEST_F(AccountMail, ResetRequestAnswersAlikeAndKeepsToThreeAnHour) {
    register_user(srv(), "gina", "Gina@Example.org");
    register_user(srv(), "hal", "hal@example.org");  // stays unverified
    register_user(srv(), "ivy", "ivy@example.org");
    // Hal is left out, so his address stays unverified and earns no reset mail under either his
    // name or his address.
    exec(srv(), "UPDATE users SET email_verified_at = 1 WHERE username IN ('gina', 'ivy')");
    // Ivy is verified but disabled, which isolates the second reason for silence.
    exec(srv(), "UPDATE users SET disabled = 1 WHERE username = 'ivy'");
    const auto reset_tokens = "SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset'";
    // None of these leads to a mail: unknown, blank, unverified by name and by address, disabled,
    // and a very long login. Status and body are the same as for gina below.
    for (const std::string& login : std::vector<std::string>{"nobody", "   ", "hal", "hal@example.org", "ivy", std::string(255, 'g')}) {
        SCOPED_TRACE(login);
        auto r = reset_request(srv(), login);
        EXPECT_EQ(r.status, 202);
        EXPECT_EQ(r.body, R"({"accepted":true})");
    }
    // User name in capitals, then the verified address in another case, then plain: three mails.
    for (const std::string login : {"  GINA ", "gina@example.ORG", "gina", "gina"}) {
        // Surrounding spaces and capitals in the login are ignored. All four requests are accepted
        // alike, but the fourth exceeds three in an hour and leaves no token.
        auto r = reset_request(srv(), login);
        EXPECT_EQ(r.status, 202);
        EXPECT_EQ(r.body, R"({"accepted":true})");
    }
    // Waits for six mails because the three registrations sent one verification mail each and
    // three resets should follow. Only subjects of reset mails are counted, each comparison adding
    // 0 or 1.
    const auto resets_mailed = [&] {
        auto msgs = sink().wait_for(6, std::chrono::seconds(2));
        std::size_t n = 0;
        for (const auto& m : msgs) n += m["subject"] == "Reset your password – Zendrofax Revev";
        return n;
    };
    // Has to come before the checks on mails and audit rows, since the answers return before the
    // tokens are written.
    ASSERT_TRUE(wait_count(srv(), reset_tokens, 3));
    EXPECT_EQ(resets_mailed(), 3u);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.reset_request'"), 3);
    // As with verification links, a new reset link retires the earlier one, so one of the three
    // remains open.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset' AND used_at IS NULL"), 1);
    auto msgs = sink().messages();
    const json& last = msgs.back();
    EXPECT_EQ(last["rcpt_tos"], json::array({"Gina@Example.org"}));
    EXPECT_NE(last["body"].get<std::string>().find("https://revev.example.org/account/reset?token="), std::string::npos);
}

// Goes from the mailed link to a login with the new password. The refusals in between must not use
// the token up, because the one token has to work at the end.
TEST_F(AccountMail, ResetReplacesThePasswordAndEndsEverySession) {
    const std::string access = register_user(srv(), "jack", "jack@example.org");
    exec(srv(), "UPDATE users SET email_verified_at = 1, email = 'jack@example.org' WHERE username = 'jack'");
    // Registration creates no settings row, so one is inserted; its locale makes the mail Czech,
    // which the subject searched for below relies on.
    exec(srv(), "INSERT INTO user_settings (user_id, locale) SELECT id, 'cs' FROM users WHERE username = 'jack'");
    ASSERT_EQ(reset_request(srv(), "jack").status, 202);
    std::string token;
    // The request's work runs detached, so the sink is polled for up to about five seconds. The
    // messages are searched by subject because jack's verification mail is in the sink too and
    // also has a "?token=" link.
    for (int i = 0; i < 250 && token.empty(); ++i) {
        for (const auto& m : sink().messages())
            if (m["subject"] == "Obnovení hesla – Zendrofax Revev") {
                const std::string body = m["body"];
                token = body.substr(body.find("?token=") + 7, 43);
            }
        if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty token here means the time ran out with no matching mail.
    ASSERT_EQ(token.size(), 43u);
    const auto reset = [&](const std::string& t, const std::string& pw) {
        return post(srv(), "/api/auth/password-reset", {{"token", t}, {"new_password", pw}});
    };
    // The length rule comes before the token; characters, not bytes.
    expect_error(reset("bogus", "ninechars"), 400, "bad_request", "password must be 10-256 characters");
    // Here the token is good and the password is one character over the limit. The refusal leaves
    // the token open for the later steps.
    expect_error(reset(token, std::string(257, 'x')), 400, "bad_request", "password must be 10-256 characters");
    // The same bogus token with a password of allowed length now gets as far as the token check,
    // hence the other error.
    expect_error(reset("bogus", "long enough password"), 410, "expired", "link expired");
    // A disabled account cannot reset; the token stays usable.
    exec(srv(), "UPDATE users SET disabled = 1 WHERE username = 'jack'");
    expect_error(reset(token, "long enough password"), 410, "expired", "link expired");
    exec(srv(), "UPDATE users SET disabled = 0 WHERE username = 'jack'");

    const std::string fresh = "čerstvé heslo";  // 13 characters, 15 bytes
    auto r = reset(token, fresh);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    // The access token from registration is refused although it was never logged out: the reset
    // ends sessions that were already open.
    expect_error(srv().get("/api/me", bearer(access)), 401, "unauthorized", "authentication required");
    expect_error(reset(token, "another password"), 410, "expired", "link expired");
    EXPECT_EQ(post(srv(), "/api/auth/login", {{"username", "jack"}, {"password", fresh}}).status, 200);
    // The old password must stop working, not merely be joined by the new one.
    EXPECT_EQ(post(srv(), "/api/auth/login", {{"username", "jack"}, {"password", "correct horse battery"}}).status, 401);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.password_reset' AND ip IS NOT NULL"), 1);
}

// A verify token offered to the reset route is refused but not used up, which the successful
// verification at the end shows.
TEST_F(AccountMail, OtherKindsOfTokenDoNotReset) {
    register_user(srv(), "kim", "kim@example.org");
    const std::string verify = mailed_token(sink(), 0);
    expect_error(post(srv(), "/api/auth/password-reset", {{"token", verify}, {"new_password", "long enough password"}}),
                 410, "expired", "link expired");
    EXPECT_EQ(post(srv(), "/api/auth/verify-email", {{"token", verify}}).status, 200);
}

TEST(AccountNoMail, ResetRequestDoesNothing) {
    TestServer srv({.env = limits_off()});
    register_user(srv, "lea", "lea@example.org");
    // Lea is the only user, so no WHERE is needed. With her address verified, the missing SMTP is
    // the one thing that stops the reset.
    exec(srv, "UPDATE users SET email_verified_at = 1");
    EXPECT_EQ(reset_request(srv, "lea").status, 202);
    // There is no event to wait for when nothing should happen, so a fixed pause gives the
    // detached work time to leave a trace before the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM email_tokens"), 0);
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM audit WHERE action = 'auth.reset_request'"), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// E-mail change

HttpResponse change_email(const TestServer& srv, const std::string& access, const std::string& email,
                          const std::string& password = "correct horse battery") {
    // The default password is the one `register_user` sets, so callers pass one only to test a
    // wrong password.
    return post(srv, "/api/me/email", {{"email", email}, {"password", password}}, bearer(access));
}

// Goes through the checks in the order the route makes them, then a successful change, then a
// change that differs only in capitals.
TEST_F(AccountMail, EmailChangeChecksAndMailsTheNewAddress) {
    const std::string access = register_user(srv(), "mia", "mia@old.example.org");
    // Waiting for the registration's mail keeps it from arriving later and being taken for the
    // mail of the change.
    ASSERT_EQ(sink().wait_for(1).size(), 1u);
    expect_error(post(srv(), "/api/me/email", {{"email", "x@example.org"}, {"password", "correct horse battery"}}), 401,
                 "unauthorized", "authentication required");
    // Both the address and the password are wrong and the address is reported, so its form is
    // checked before the password.
    expect_error(change_email(srv(), access, "not an address", "wrong password"), 400, "bad_request", "invalid email");
    expect_error(change_email(srv(), access, "mia@new.example.org", "wrong password"), 401, "unauthorized",
                 "authentication required");
    // Taken only when another live account holds it verified.
    register_user(srv(), "ned", "Taken@Example.org");
    register_user(srv(), "oli", "free@example.org");
    exec(srv(), "UPDATE users SET email_verified_at = 1 WHERE username = 'ned'");
    expect_error(change_email(srv(), access, "taken@example.ORG"), 409, "conflict",
                 "this email belongs to another account");
    // With ned deleted, the address would be free again, and only the live accounts are left to
    // matter.
    exec(srv(), "UPDATE users SET deleted_at = 1 WHERE username = 'ned'");
    // Three mails are due, one each for mia, ned and oli; the refused changes sent none. The mail
    // of the change is the next one after this count.
    const std::size_t before = sink().wait_for(3).size();

    // Spaces and the tab around the address are trimmed, while its capitals are kept as typed.
    auto r = change_email(srv(), access, " \tMia@New.Example.org  ");
    ASSERT_EQ(r.status, 200) << r.body;
    // `ordered_json` keeps the order of the answer's keys; plain `json` would sort them and the
    // comparison below could not see the order.
    const nlohmann::ordered_json u = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "display_name", "email", "is_admin", "created_at",
                                              "email_verified", "avatar_url", "muted_until"}));
    EXPECT_EQ(u["email"], "Mia@New.Example.org");
    // A new address starts unverified, whatever the state of the old one.
    EXPECT_EQ(u["email_verified"], false);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.email'"), 1);
    auto msgs = sink().wait_for(before + 1);
    ASSERT_EQ(msgs.size(), before + 1);
    EXPECT_EQ(msgs.back()["rcpt_tos"], json::array({"Mia@New.Example.org"}));
    const std::string body = msgs.back()["body"];
    const std::string token = body.substr(body.find("?token=") + 7, 43);
    EXPECT_EQ(json::parse(srv().get("/api/auth/token-info?token=" + token).body)["email"], "Mia@New.Example.org");

    // The same address in other capitals changes nothing at all.
    r = change_email(srv(), access, "mia@new.example.ORG");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["email"], "Mia@New.Example.org");
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.email'"), 1);
    // Filtered by mia's id because ned and oli have verify tokens too. Two are hers: one from
    // registration, one from the real change, none from the change of capitals.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify' AND user_id = '" +
                               u["id"].get<std::string>() + "'"),
              2);
    // Two accounts may hold one unverified address.
    EXPECT_EQ(change_email(srv(), register_user(srv(), "pat"), "free@example.org").status, 200);
}

// Address changes share the hourly count with verification requests, so an account can't be used
// to send mail to a series of strangers' addresses.
TEST_F(AccountMail, EmailChangeKeepsToTheHourlyMailLimit) {
    const std::string access = register_user(srv(), "quinn", "quinn@example.org");
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(post(srv(), "/api/me/email/verify-request", json::object(), bearer(access)).status, 200);
    // One mail from registration and four from the requests bring the account to the limit before
    // the first change.
    ASSERT_EQ(sink().wait_for(5).size(), 5u);
    const auto tokens_sql = "SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify'";
    ASSERT_EQ(count(srv(), tokens_sql), 5);
    // The limit is reached: the address still changes, but nobody is mailed.
    for (const char* victim : {"victim1@example.org", "victim2@example.org", "victim3@example.org"}) {
        auto r = change_email(srv(), access, victim);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["email"], victim);
    }
    // Still five: past the limit a change stores no token, which is also why the outbox stays at
    // five.
    EXPECT_EQ(count(srv(), tokens_sql), 5);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM mail_outbox WHERE kind = 'verify'"), 5);
    // The audit log counts the changes themselves, so all three appear although none was mailed.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'auth.email'"), 3);
}

// A reset link sent to the old address must not outlive the change, or whoever reads that mailbox
// could still take the account over.
TEST_F(AccountMail, EmailChangeRetiresResetLinksOfTheOldAddress) {
    const std::string access = register_user(srv(), "rob", "rob@old.example.org");
    // Reset mails go only to verified addresses, so without this no link would be sent.
    exec(srv(), "UPDATE users SET email_verified_at = 1 WHERE username = 'rob'");
    ASSERT_EQ(reset_request(srv(), "rob").status, 202);
    ASSERT_TRUE(wait_count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE kind = 'reset' AND used_at IS NULL", 1));
    std::string token;
    // Rob has no settings row and so gets the default locale, hence the English subject. The
    // token's row exists by now, but the mail may arrive later, so the sink is polled as well.
    for (int i = 0; i < 250 && token.empty(); ++i) {
        for (const auto& m : sink().messages())
            if (m["subject"] == "Reset your password – Zendrofax Revev") {
                const std::string body = m["body"];
                token = body.substr(body.find("?token=") + 7, 43);
            }
        if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(token.size(), 43u);
    ASSERT_EQ(change_email(srv(), access, "rob@new.example.org").status, 200);
    expect_error(post(srv(), "/api/auth/password-reset", {{"token", token}, {"new_password", "long enough password"}}),
                 410, "expired", "link expired");
    // The old password still logs in, which confirms that the refused reset changed nothing.
    EXPECT_EQ(post(srv(), "/api/auth/login", {{"username", "rob"}, {"password", "correct horse battery"}}).status, 200);
}

// Without SMTP the address still changes, and neither a token nor an outbox row is made for the
// registration or the change.
TEST(AccountNoMail, EmailChangeWithoutMail) {
    TestServer srv({.env = limits_off()});
    const std::string access = register_user(srv, "sue", "sue@example.org");
    auto r = change_email(srv, access, "sue@new.example.org");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["email_verified"], false);
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM email_tokens"), 0);
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM mail_outbox"), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Invitations

struct Admin {
    std::string access;
    std::string shared_team;
    // Needed as a counterexample: invitations accept only shared teams, so this id has to be
    // refused.
    std::string personal_team;
};

// Registers "root", makes it an administrator and finds its two teams. It can run once per server,
// because the user name is fixed.
Admin make_admin(const TestServer& srv) {
    Admin a;
    a.access = register_user(srv, "root");
    // The flag is set after the access token was issued, and that token still opens the admin
    // routes, so no second login is needed.
    exec(srv, "UPDATE users SET is_admin = 1 WHERE username = 'root'");
    auto t = post(srv, "/api/teams", {{"name", "Crew"}}, bearer(a.access));
    EXPECT_EQ(t.status, 201) << t.body;
    a.shared_team = json::parse(t.body)["id"];
    // The personal team isn't created here but comes with the account, so it is picked from the
    // list by its flag. The id stays empty if the list has none.
    for (const auto& team : json::parse(srv.get("/api/teams", bearer(a.access)).body))
        if (team["personal"] == true) a.personal_team = team["id"];
    return a;
}

HttpResponse invite(const TestServer& srv, const std::string& access, const json& body) {
    return post(srv, "/api/admin/invites", body, bearer(access));
}

// Follows an invitation from the admin's request through the mail and the registration to the list
// of invitations.
TEST_F(AccountMail, InvitationIsMailedListedAndRedeemed) {
    const Admin a = make_admin(srv());
    // No wait is needed: root registered without an address, so no mail is on its way.
    const std::size_t before = sink().messages().size();
    auto r = invite(srv(), a.access,
                    {{"email", "  New.Person@Example.org "}, {"team_id", a.shared_team}, {"note", "Vítej\tv týmu\n!"}});
    ASSERT_EQ(r.status, 201) << r.body;
    const auto resp = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = resp.begin(); it != resp.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"invite", "url", "token"}));
    keys.clear();
    for (auto it = resp["invite"].begin(); it != resp["invite"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "team_id", "role", "note", "created_at", "expires_at",
                                              "used_at", "used_by"}));
    const auto& inv = resp["invite"];
    EXPECT_EQ(inv["email"], "New.Person@Example.org");
    EXPECT_EQ(inv["team_id"], a.shared_team);
    // The request named a team but no role, and editor is the default.
    EXPECT_EQ(inv["role"], "editor");
    // The tab and the newline are removed without a space in their place, so "Vítej\tv" becomes
    // "Vítejv".
    EXPECT_EQ(inv["note"], "Vítejv týmu!");
    // Without `expires_in_h` an invitation lasts 168 hours, or 604,800,000 ms, which is seven
    // days.
    EXPECT_EQ(inv["expires_at"].get<std::int64_t>() - inv["created_at"].get<std::int64_t>(), 168LL * 3600000);
    const std::string token = resp["token"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(resp["url"], "https://revev.example.org/account/invite?token=" + token);
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'admin.invite' AND target = "
                           "'New.Person@Example.org' AND detail = '" + inv["id"].get<std::string>() + "'"),
              1);

    auto msgs = sink().wait_for(before + 1);
    ASSERT_EQ(msgs.size(), before + 1);
    const json& m = msgs.back();
    EXPECT_EQ(m["rcpt_tos"], json::array({"New.Person@Example.org"}));
    EXPECT_EQ(m["subject"], "Invitation to Zendrofax Revev / Pozvánka do Zendrofax Revev");
    const std::string body = m["body"];
    // The cleaned note follows the link after a blank line, in typographic quotes. Line ends are
    // CRLF, as in mail.
    EXPECT_NE(body.find(resp["url"].get<std::string>() + "\r\n\r\n“Vítejv týmu!”"), std::string::npos) << body;

    // The mailed link registers an account that joins the team as editor.
    const std::string mailed = body.substr(body.find("?token=") + 7, 43);
    EXPECT_EQ(json::parse(srv().get("/api/auth/token-info?token=" + mailed).body)["kind"], "invite");
    // Uses the token cut out of the mail, not the one from the answer, so the mailed link itself
    // is put to the test.
    auto reg = post(srv(), "/api/auth/register",
                    {{"username", "newbie"}, {"password", "correct horse battery"}, {"invite", mailed}});
    ASSERT_EQ(reg.status, 201) << reg.body;
    const std::string newbie = json::parse(reg.body)["access_token"];
    // The newcomer's list may hold other teams as well, so one entry that matches both the team
    // and the role is enough.
    bool member = false;
    for (const auto& team : json::parse(srv().get("/api/teams", bearer(newbie)).body))
        member |= team["id"] == a.shared_team && team["role"] == "editor";
    EXPECT_TRUE(member);

    // Listed newest first, used ones included, never with a token.
    ASSERT_EQ(invite(srv(), a.access, {{"email", "   "}, {"role", "owner"}}).status, 201);
    auto list = json::parse(srv().get("/api/admin/invites", bearer(a.access)).body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["email"], nullptr);
    EXPECT_EQ(list[0]["role"], nullptr);  // a role without a team is dropped
    // `used_by` holds the id of the account that registered with the invitation.
    EXPECT_EQ(list[1]["used_by"], json::parse(srv().get("/api/me", bearer(newbie)).body)["id"]);
    EXPECT_FALSE(list[1].contains("token"));
    // The blank address is stored as null, so the audit entry has no target.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'admin.invite' AND target IS NULL"), 1);
    // Nothing for "   ", and none for the newcomer, whose invited address counts as verified.
    EXPECT_EQ(sink().wait_for(before + 2, std::chrono::milliseconds(300)).size(), before + 1);
}

// `note` defaults to the empty text but refuses null; in the array form it alone may be left out.
TEST_F(AccountMail, InviteNoteMayBeLeftOutButNotNull) {
    const Admin a = make_admin(srv());
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string body;
        int status;
        std::string answer;  // the refusal, or the stored note
    };
    // The refusals name the column where reading stopped. In {"note":null} the null fills columns
    // 9 to 12, so it is 12; five nulls with four commas after the bracket end at 1 + 20 + 4 = 25;
    // the three-element array is refused at its closing bracket, column 16. With four elements
    // only the note is missing, which is allowed.
    const std::vector<Case> cases{
        {R"({"note":null})", 422, prefix + "note: invalid type: null, expected a string at line 1 column 12"},
        {R"([null,null,null,null,null])", 422, prefix + "[4]: invalid type: null, expected a string at line 1 column 25"},
        {R"([null,null,null])", 422,
         prefix + "invalid length 3, expected struct InviteReq with 5 elements at line 1 column 16"},
        {R"({})", 201, ""},
        {R"([null,null,null,null])", 201, ""},
        {R"([null,null,null,24," hi "])", 201, "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // `invite` dumps the parsed value again. The texts above are already compact, so they
        // arrive unchanged and the column numbers hold.
        auto r = invite(srv(), a.access, json::parse(c.body));
        ASSERT_EQ(r.status, c.status) << r.body;
        // The 422 body is plain text and compared whole; only the 201 answer is parsed.
        if (c.status == 422) EXPECT_EQ(r.body, c.answer);
        else EXPECT_EQ(json::parse(r.body)["invite"]["note"], c.answer);
    }
    // Three of the six cases succeed; the refused ones store nothing.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE kind = 'invite'"), 3);
}

TEST_F(AccountMail, InvitationRulesAndRevocation) {
    const Admin a = make_admin(srv());
    const std::string user = register_user(srv(), "plain");
    expect_error(srv().get("/api/admin/invites"), 401, "unauthorized", "authentication required");
    // The body is invalid too, so the 403 shows that the rights are checked before the values.
    expect_error(invite(srv(), user, json::parse(R"({"expires_in_h":0})")), 403, "forbidden", "server administrators only");
    expect_error(srv().get("/api/admin/invites", bearer(user)), 403, "forbidden", "server administrators only");

    struct Case {
        std::string body;
        std::string message;
    };
    // 0 and 2161 lie just outside the allowed 1 to 2160 hours, and 501 characters is one over the
    // limit for a note. The first case has two faults and reports the address, which is checked
    // first. A personal team gets the same message as an unknown one.
    const std::vector<Case> refused{
        {R"({"email":"bad address","expires_in_h":0})", "invalid email"},
        {R"({"expires_in_h":0})", "expires_in_h must be 1-2160"},
        {R"({"expires_in_h":-5})", "expires_in_h must be 1-2160"},
        {R"({"expires_in_h":2161})", "expires_in_h must be 1-2160"},
        {R"({"note":")" + std::string(501, 'n') + R"("})", "text longer than 500 characters"},
        {R"({"team_id":")" + a.personal_team + R"("})", "team_id: no such shared team"},
        {R"({"team_id":"no-such-team"})", "team_id: no such shared team"},
        {R"({"team_id":")" + a.shared_team + R"(","role":"owner"})", "an invite cannot grant ownership"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        expect_error(invite(srv(), a.access, json::parse(c.body)), 400, "bad_request", c.message);
    }
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM email_tokens WHERE kind = 'invite'"), 0);
    // An unknown role fails while the body is read, hence 422, whereas owner is a known role
    // refused by rule with 400.
    EXPECT_EQ(invite(srv(), a.access, json::parse(R"({"role":"boss"})")).status, 422);

    // 2160 is the largest lifetime allowed and must be accepted.
    json body = json::parse(R"({"expires_in_h":2160,"role":"viewer"})");
    body["team_id"] = a.shared_team;
    auto r = invite(srv(), a.access, body);
    ASSERT_EQ(r.status, 201) << r.body;
    const json inv = json::parse(r.body)["invite"];
    // 2160 hours are 7,776,000,000 ms, more than 32 bits can hold, so the LL suffix is needed to
    // keep the product from overflowing an int.
    EXPECT_EQ(inv["expires_at"].get<std::int64_t>() - inv["created_at"].get<std::int64_t>(), 2160LL * 3600000);
    EXPECT_EQ(inv["role"], "viewer");
    const std::string id = inv["id"];

    const auto del = [&](const std::string& target) {
        return srv().request("DELETE", "/api/admin/invites/" + target, bearer(a.access));
    };
    // Tried while the invitation still exists, so the 403 can't be confused with a 404.
    expect_error(srv().request("DELETE", "/api/admin/invites/" + id, bearer(user)), 403, "forbidden",
                 "server administrators only");
    auto gone = del(id);
    EXPECT_EQ(gone.status, 204);
    EXPECT_EQ(gone.body, "");
    // Revoking isn't idempotent in its answer: the second call finds nothing.
    expect_error(del(id), 404, "not_found", "not found");
    EXPECT_EQ(srv().get("/api/admin/invites", bearer(a.access)).body, "[]");
    // A token of another kind is no invitation.
    register_user(srv(), "withmail", "w@example.org");
    // Root and plain have no address, so withmail's token is the only one of kind `verify`. Its id
    // is real, which leaves the kind as the reason for the 404.
    const std::string vid = *database(srv()).run_sync([](Tx& tx) {
        return tx.row("SELECT id FROM email_tokens WHERE kind = 'verify'", Params{}, [](const Row& r) { return r.text(0); });
    });
    expect_error(del(vid), 404, "not_found", "not found");
    // One entry for the one successful revocation; neither the refused call nor the repeated one
    // adds another for this id.
    EXPECT_EQ(count(srv(), "SELECT COUNT(*) FROM audit WHERE action = 'admin.invite_revoke' AND target = '" + id + "'"),
              1);
}

TEST(AccountNoMail, InvitationWithoutMail) {
    TestServer srv({.env = limits_off()});
    const Admin a = make_admin(srv);
    // An address is given, but the server has no SMTP. The token in the answer is then the way for
    // the administrator to pass the invitation on.
    auto r = invite(srv, a.access, {{"email", "x@example.org"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body)["token"].get<std::string>().size(), 43u);
    EXPECT_EQ(count(srv, "SELECT COUNT(*) FROM mail_outbox"), 0);
}

}  // namespace
