// Mail against a real SMTP server on 127.0.0.1: plain, AUTH PLAIN, STARTTLS and implicit TLS
// with a test CA made for the run, refusals and retries, and the server's own worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "lib.hpp"
#include "mail.hpp"
#include "support/async.hpp"
#include "support/server.hpp"
#include "support/smtp_sink.hpp"
#include "support/state.hpp"

using namespace zd;
using nlohmann::json;
using test::SmtpSink;
using test::SinkOptions;

namespace {

// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself.
// In a helper it would leave only the helper, and the test would go on without a relay.
#define REQUIRE_SINK()                                                              \
    do {                                                                            \
        if (!test::sink_available()) GTEST_SKIP() << "python3-aiosmtpd is missing"; \
    } while (0)

// Builds a mailer for the sink's port. The test CA is set on the finished mailer, not in the
// settings, so `trust_ca` false gives a client that differs only in not knowing who signed the
// sink's certificate.
Mailer sink_mailer(const SmtpSink& sink, std::string tls, std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt, bool trust_ca = true) {
    SmtpConfig s = SmtpConfig::defaults();
    s.host = "127.0.0.1";
    s.port = sink.port();
    s.tls = std::move(tls);
    s.from = "Zendrofax Revev <no-reply@revev.example.org>";
    s.reply_to = "Podpora <help@revev.example.org>";
    s.username = std::move(user);
    s.password = std::move(password);
    Mailer m = Mailer::from_config(s);
    if (trust_ca) m.set_ca_file(sink.ca_file());
    return m;
}

std::string header(const json& msg, const std::string& name) {
    for (const auto& h : msg["headers"])
        if (h[0] == name) return h[1];
    return "<none>";
}

// The recipient's name, the subject and the body all hold non-ASCII text, so one message exercises
// the encoding of each. The body has no line end after its last line.
const OutMail kCzech{"Jana Nováková <jana@example.org>", "Potvrďte svůj e-mail – Zendrofax Revev",
                     "Dobrý den, jana,\n\nodkaz:\n\nhttps://revev.example.org/account/verify?token=abc\n\n--\nKonec"};

TEST(MailSmtp, PlainDeliveryCarriesTheWholeMessage) {
    REQUIRE_SINK();
    SmtpSink sink;
    Mailer m = sink_mailer(sink, "none");
    ASSERT_EQ(m.send(kCzech), std::nullopt);
    auto msgs = sink.wait_for(1);
    ASSERT_EQ(msgs.size(), 1u);
    const json& got = msgs[0];
    // The envelope carries bare addresses, while the From and To headers checked below keep the
    // display names.
    EXPECT_EQ(got["mail_from"], "no-reply@revev.example.org");
    EXPECT_EQ(got["rcpt_tos"], json::array({"jana@example.org"}));
    EXPECT_EQ(got["tls"], false);
    EXPECT_EQ(got["subject"], kCzech.subject);
    EXPECT_EQ(header(got, "From"), "Zendrofax Revev <no-reply@revev.example.org>");
    EXPECT_EQ(header(got, "To"), "Jana Nováková <jana@example.org>");
    EXPECT_EQ(header(got, "Reply-To"), "Podpora <help@revev.example.org>");
    EXPECT_EQ(header(got, "MIME-Version"), "1.0");
    EXPECT_EQ(header(got, "Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_NE(header(got, "Date"), "<none>");
    EXPECT_TRUE(header(got, "Message-ID").ends_with("@revev.example.org>"));
    // The body arrives with CRLF line ends and decodes to the text as written.
    std::string expect;
    for (char c : kCzech.body) expect += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(got["body"], expect);
    // Every header line of the raw message is ASCII (non-ASCII only inside encoded words).
    const std::string raw = *crypto::base64_decode(got["raw"].get<std::string>());
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    // The loop variable is unsigned because a plain char may be signed: a byte such as 0xC3 would
    // then be negative and pass the check.
    for (unsigned char c : head) ASSERT_LT(c, 0x80);
    // A body line that starts with a dot survives the transfer.
    ASSERT_EQ(m.send(OutMail{"b@example.org", "dots", "first\n.\n..second"}), std::nullopt);
    msgs = sink.wait_for(2);
    ASSERT_EQ(msgs.size(), 2u);
    // Only the line ends differ from what was sent: "\n" became CRLF and the last line gained one.
    // The single dot neither ended the message early nor was left doubled.
    EXPECT_EQ(msgs[1]["body"], "first\r\n.\r\n..second\r\n");
}

TEST(MailSmtp, AuthPlainAndTheSecretPassword) {
    REQUIRE_SINK();
    const std::string secret = "Sup3r-Secret-Pa55";
    SmtpSink sink({.auth = "mailer:" + secret});
    ASSERT_EQ(sink_mailer(sink, "none", "mailer", secret).send(kCzech), std::nullopt);
    auto msgs = sink.wait_for(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["auth_login"], "mailer");

    // `send` gives nothing on success and an error text on failure. The worker's tests below find
    // such texts in the database, so the text must not repeat the password that was tried.
    const std::string wrong = "Wr0ng-Pa55-" + secret;
    auto refused = sink_mailer(sink, "none", "mailer", wrong).send(kCzech);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find(wrong), std::string::npos) << *refused;
    // Without a user name nothing authenticates, and the relay requires it.
    EXPECT_TRUE(sink_mailer(sink, "none", "", secret).send(kCzech));
    // The count is still that of the first delivery, so neither refused attempt got a message
    // through.
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(MailSmtp, StartTlsWithTheTestCa) {
    REQUIRE_SINK();
    // This relay asks for both the upgrade to TLS and a login, so the delivery passes only if the
    // mailer upgrades first and then authenticates.
    SmtpSink sink({.auth = "mailer:pw", .starttls = true});
    ASSERT_EQ(sink_mailer(sink, "starttls", "mailer", "pw").send(kCzech), std::nullopt);
    auto msgs = sink.wait_for(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["tls"], true);
    EXPECT_EQ(msgs[0]["auth_login"], "mailer");
    EXPECT_EQ(msgs[0]["subject"], kCzech.subject);

    // The relay's certificate must be trusted: a client without the test CA refuses it.
    auto untrusted = sink_mailer(sink, "starttls", "mailer", "pw", false).send(kCzech);
    ASSERT_TRUE(untrusted);
    // Plain text is refused by a relay that requires STARTTLS.
    EXPECT_TRUE(sink_mailer(sink, "none", "mailer", "pw").send(kCzech));
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(MailSmtp, ImplicitTls) {
    REQUIRE_SINK();
    // TLS begins with the connection here, before any SMTP command, so the mailer has to use the
    // "tls" mode rather than "starttls".
    SmtpSink sink({.implicit_tls = true});
    ASSERT_EQ(sink_mailer(sink, "tls").send(kCzech), std::nullopt);
    auto msgs = sink.wait_for(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["tls"], true);
}

TEST(MailSmtp, RefusalsAreRetriedOnSchedule) {
    REQUIRE_SINK();
    SmtpSink sink;
    test::TestState ts;
    AppState& st = ts.state();
    st.mailer = sink_mailer(sink, "none");
    st.db.run_sync([&](Tx& tx) { mail::enqueue(tx, st, "verify", "u1", OutMail{"a@example.org", "s", "b"}); });
    // The clock starts ten milliseconds past the real time, so the row just queued is already due
    // at the first flush. The value is shared with the lambda, so storing a new time moves the
    // clock that `flush` reads, and the test never has to wait.
    auto t = std::make_shared<std::atomic<std::int64_t>>(db::now_ms() + 10);
    const mail::Clock clock = [t] { return t->load(); };
    struct Out {
        std::int64_t attempts, next_at;
        std::optional<std::int64_t> sent;
        std::optional<std::string> err;
    };
    // Reads the single row of the outbox. The result is dereferenced unchecked, which holds
    // because the row was queued above and stays in the table after delivery.
    auto row = [&] {
        return *st.db.run_sync([](Tx& tx) {
            return tx.row("SELECT attempts, next_at, sent_at, last_error FROM mail_outbox", Params{},
                          [](const Row& r) { return Out{r.i64(0), r.i64(1), r.opt_i64(2), r.opt_text(3)}; });
        });
    };
    sink.refuse("451 4.3.0 try again later");
    // `flush` returns how many mails were delivered, not how many were tried: a refusal gives 0
    // although the attempt is counted in the row.
    EXPECT_EQ(test::run_sync(mail::flush(st, clock)), 0);
    Out r = row();
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.next_at, t->load() + 60000);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->find("451"), std::string::npos) << *r.err;

    // A 5xx reply is a permanent refusal in SMTP, yet the row is kept and tried again like after
    // the 451.
    sink.refuse("550 5.1.1 mailbox unavailable");
    t->store(r.next_at);
    EXPECT_EQ(test::run_sync(mail::flush(st, clock)), 0);
    r = row();
    EXPECT_EQ(r.attempts, 2);
    // The wait doubles with the second failure. With the first attempt at time T, the second is
    // due at T + 60000 and the third 120000 ms after that, at T + 180000.
    EXPECT_EQ(r.next_at, t->load() + 120000);
    EXPECT_NE(r.err->find("550"), std::string::npos) << *r.err;

    // The relay would take the mail from here on, so the flush that delivers nothing is held back
    // by the schedule alone: the clock still stands at the second attempt.
    sink.accept();
    EXPECT_EQ(test::run_sync(mail::flush(st, clock)), 0);  // not due yet
    t->store(r.next_at);
    EXPECT_EQ(test::run_sync(mail::flush(st, clock)), 1);
    r = row();
    // The successful attempt is counted too, and success clears the error that the refusals left.
    EXPECT_EQ(r.attempts, 3);
    EXPECT_EQ(r.sent, t->load());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(sink.wait_for(1).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The server's own worker

using test::HeaderList;
using test::ServerOptions;
using test::TestServer;

const HeaderList kJson{{"content-type", "application/json"}};

// The high rate limit keeps the registrations from being refused. No sender is set, so the server
// has to derive one from the public URL. That URL ends in a slash, which must not be doubled in
// links or appear in the footer.
HeaderList mail_env(const SmtpSink& sink) {
    return {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"},
            {"ZD_REVEV_PUBLIC_URL", "https://revev.example.org/"},
            {"ZD_REVEV_CONTACT_EMAIL", "ops@example.org"},
            {"ZD_REVEV_SMTP_HOST", "127.0.0.1"},
            {"ZD_REVEV_SMTP_PORT", std::to_string(sink.port())},
            {"ZD_REVEV_SMTP_TLS", "none"}};
}

int register_user(const TestServer& srv, const std::string& name, const std::string& email) {
    json body{{"username", name}, {"password", "correct horse battery"}, {"email", email}};
    return srv.request("POST", "/api/auth/register", kJson, body.dump()).status;
}

// Opens the test's own connection to the file, in most tests while the server process is still
// using it.
Db database(const std::filesystem::path& data_dir) { return Db::open(data_dir / "zd-revev.sqlite3"); }

TEST(MailServer, RegistrationMailArrivesAtOnce) {
    REQUIRE_SINK();
    SmtpSink sink;
    TestServer srv({.env = mail_env(sink)});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(register_user(srv, "alice", "Alice@Example.org"), 201);
    auto msgs = sink.wait_for(1, std::chrono::seconds(15));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(msgs.size(), 1u) << srv.stderr_text();
    // Woken by the enqueue, not by the 30-second timer (normally well under a second; the bound
    // leaves room for a busy machine).
    EXPECT_LT(took, std::chrono::seconds(10));
    const json& m = msgs[0];
    EXPECT_EQ(m["rcpt_tos"], json::array({"Alice@Example.org"}));
    EXPECT_EQ(m["mail_from"], "no-reply@revev.example.org");  // derived from public_url
    EXPECT_EQ(m["subject"], "Confirm your email – Zendrofax Revev");
    const std::string body = m["body"];
    const std::string prefix = "https://revev.example.org/account/verify?token=";
    const auto at = body.find(prefix);
    ASSERT_NE(at, std::string::npos) << body;
    // The token differs in each run, so the link is cut out of the body, the prefix and 43
    // characters, and put back into the expected text. A token of another length would make the
    // comparison fail.
    const std::string link = body.substr(at, prefix.size() + 43);
    EXPECT_EQ(body,
              "Hello alice,\r\n\r\nplease confirm your email address by opening this link (valid for 48 hours):\r\n\r\n" +
                  link +
                  "\r\n\r\nIf you did not create an account, ignore this message.\r\n\r\n--\r\nZendrofax Revev · "
                  "https://revev.example.org\r\nContact: ops@example.org\r\nThis message was sent automatically.");
    Db db = database(srv.data_dir());
    auto read = [&] {
        return db.run_sync([](Tx& tx) {
            // The two IS tests come back as 1 or 0, so the wanted outcome is 1, 1, 1: one attempt,
            // a sending time, no error.
            return *tx.row("SELECT attempts, sent_at IS NOT NULL, last_error IS NULL FROM mail_outbox", Params{},
                           [](const Row& r) { return std::tuple{r.i64(0), r.i64(1), r.i64(2)}; });
        });
    };
    auto row = read();
    // The outcome is written once the relay's answer arrived, just after the sink recorded it.
    for (int i = 0; i < 250 && std::get<1>(row) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        row = read();
    }
    EXPECT_EQ(row, std::make_tuple(std::int64_t{1}, std::int64_t{1}, std::int64_t{1}));
}

TEST(MailServer, WithoutSmtpNothingIsQueued) {
    // No SMTP host is given, so mail is off and no relay is needed. Registration with an address
    // still has to succeed.
    TestServer srv({.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}}});
    ASSERT_EQ(register_user(srv, "bob", "bob@example.org"), 201);
    EXPECT_EQ(database(srv.data_dir()).run_sync([](Tx& tx) {
        return *tx.row("SELECT COUNT(*) FROM mail_outbox", Params{}, [](const Row& r) { return r.i64(0); });
    }), 0);
    EXPECT_EQ(srv.stderr_text().find("mail worker"), std::string::npos);
}

TEST(MailServer, PasswordNeverLogged) {
    REQUIRE_SINK();
    const std::string wrong = "Never-Log-Me-42";
    SmtpSink sink({.auth = "mailer:right"});
    HeaderList env = mail_env(sink);
    env.push_back({"ZD_REVEV_SMTP_USERNAME", "mailer"});
    env.push_back({"ZD_REVEV_SMTP_PASSWORD", wrong});
    // The most detailed level, so that a password written at any level would show up in the
    // output.
    env.push_back({"ZD_REVEV_LOG", "trace"});
    TestServer srv({.env = env});
    ASSERT_EQ(register_user(srv, "carol", "carol@example.org"), 201);
    Db db = database(srv.data_dir());
    std::optional<std::string> err;
    for (int i = 0; i < 250 && !err; ++i) {
        err = db.run_sync([](Tx& tx) {
            // An attempt is recorded with an "outcome unknown" text before the relay answers.
            // Without leaving that text out, the loop could stop on it and never look at the real
            // refusal.
            return tx.row("SELECT last_error FROM mail_outbox WHERE attempts = 1 AND last_error NOT LIKE 'delivery "
                          "outcome unknown%'",
                          Params{}, [](const Row& r) { return r.text(0); });
        });
        if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(err) << srv.stderr_text();
    EXPECT_EQ(err->find(wrong), std::string::npos) << *err;
    // The server is stopped first so that its output is complete when it is read.
    srv.stop();
    const std::string log = srv.stderr_text();
    // This shows that the failure did reach the log, without which the missing password below
    // would prove nothing.
    EXPECT_NE(log.find("mail delivery failed"), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
}

TEST(MailServer, BadSenderOrReplyToStopsTheStart) {
    test::TempDir dir;
    auto data = (dir.path() / "data").string();
    auto r = test::run_command({"serve"}, {{"ZD_REVEV_DATA_DIR", data},
                                           {"ZD_REVEV_BIND", "127.0.0.1:0"},
                                           {"ZD_REVEV_SMTP_HOST", "relay.example.org"},
                                           {"ZD_REVEV_SMTP_FROM", "not-an-address"}});
    EXPECT_EQ(r.status, 1);
    // The line break put in front lets the message match as a whole line even when it is the very
    // first line of the output.
    EXPECT_TRUE(("\n" + r.err).ends_with("\nzd-cloud: smtp.from \"not-an-address\": missing '@' in address\n")) << r.err;
    EXPECT_EQ(r.out, "");

    const auto cfg = dir.path() / "c.toml";
    // The stream is a temporary, closed at the end of this statement, so the file is completely
    // written before the command reads it.
    std::ofstream(cfg) << "[smtp]\nhost = \"relay.example.org\"\nreply_to = \"Desk <desk@@x>\"\n";
    r = test::run_command({"--config", cfg.string(), "serve"}, {{"ZD_REVEV_DATA_DIR", data}, {"ZD_REVEV_BIND", "127.0.0.1:0"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(("\n" + r.err).find("\nzd-cloud: smtp.reply_to \"Desk <desk@@x>\": "), std::string::npos) << r.err;
}

// A stop in the middle of a delivery (kill -9) leaves the attempt on record: the row is neither
// lost nor marked sent, and the next process delivers it; rows already marked sent stay sent.
TEST(MailServer, KillDuringDeliveryRetriesOnlyTheUnknownRow) {
    REQUIRE_SINK();
    SmtpSink sink;
    auto first = std::make_unique<TestServer>(ServerOptions{.env = mail_env(sink)});
    const auto data_dir = first->data_dir();
    ASSERT_EQ(register_user(*first, "dave", "dave@example.org"), 201);
    ASSERT_EQ(sink.wait_for(1).size(), 1u);

    // From here the relay leaves a delivery without an answer, which holds the second mail in the
    // middle of its attempt until the kill.
    sink.refuse("hang");
    ASSERT_EQ(register_user(*first, "erin", "erin@example.org"), 201);
    Db db = database(data_dir);
    struct Out {
        std::int64_t id, attempts, created, next_at;
        std::optional<std::int64_t> sent;
        std::optional<std::string> err;
    };
    auto rows = [&] {
        return db.run_sync([](Tx& tx) {
            return tx.rows("SELECT id, attempts, created_at, next_at, sent_at, last_error FROM mail_outbox ORDER BY id",
                           Params{}, [](const Row& r) {
                               return Out{r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.opt_i64(4), r.opt_text(5)};
                           });
        });
    };
    std::vector<Out> seen;
    // Waits up to about five seconds (250 times 20 ms) for the second row to show its attempt.
    // Killing earlier could hit the server before the delivery began.
    for (int i = 0; i < 250; ++i) {
        seen = rows();
        if (seen.size() == 2 && seen[1].attempts == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].attempts, 1) << "the attempt is recorded before the relay answers";
    // A process ended by a signal is reported as 128 plus the signal's number, here 137.
    EXPECT_EQ(first->stop(9), 128 + 9);

    seen = rows();
    EXPECT_TRUE(seen[0].sent);
    EXPECT_EQ(seen[0].attempts, 1);
    EXPECT_FALSE(seen[1].sent);
    EXPECT_EQ(seen[1].attempts, 1);
    // A process ended by signal 9 cannot write anything on its way out, so this text and the count
    // were stored while the delivery was still open.
    EXPECT_EQ(seen[1].err, std::string(mail::kOutcomeUnknown));
    EXPECT_GE(seen[1].next_at, seen[1].created + 60000);  // retried after the first delay

    // Time passes; the next process delivers the unknown row once and leaves the sent one alone.
    db.run_sync([](Tx& tx) { tx.exec("UPDATE mail_outbox SET next_at = 0 WHERE sent_at IS NULL"); });
    sink.accept();
    HeaderList env = mail_env(sink);
    // Points the second server at the first one's data directory, so it finds both rows there.
    env.push_back({"ZD_REVEV_DATA_DIR", data_dir.string()});
    TestServer second({.env = env});
    auto msgs = sink.wait_for(2);
    ASSERT_EQ(msgs.size(), 2u) << second.stderr_text();
    // The sink keeps its messages across both servers, so the first is still the one to dave. Had
    // that row been sent again, the sink would hold a further message to dave.
    EXPECT_EQ(msgs[1]["rcpt_tos"], json::array({"erin@example.org"}));
    // The sink records before it answers; the outcome is written once the answer arrived.
    for (int i = 0; i < 250; ++i) {
        seen = rows();
        if (seen[1].sent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen[1].sent);
    // The count goes on from the attempt of the killed process instead of starting again.
    EXPECT_EQ(seen[1].attempts, 2);
    EXPECT_FALSE(seen[1].err);
    second.stop();
    EXPECT_EQ(sink.messages().size(), 2u);
}

// A port on 127.0.0.1 where nothing listens (bound by the system, then closed again).
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which has the system choose a free one at bind. `getsockname` then writes
    // the chosen port into the same structure, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The count of a query on the database file alone, copied away from its side files; none when
// the file cannot answer it.
std::optional<std::int64_t> count_in_file_alone(const std::filesystem::path& db_file, const char* sql) {
    test::TempDir dir;
    const auto copy = dir.path() / "copy.sqlite3";
    // Only the main file is copied. Commits that are still in the write-ahead log beside it are
    // therefore missing from the copy, which is what the caller wants to find out.
    std::filesystem::copy_file(db_file, copy);
    sqlite3* c = nullptr;
    std::optional<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = sqlite3_column_int64(st, 0);
    // The statement must go before the connection, since sqlite3_close refuses while one is open.
    // Both calls accept null, so they also serve when opening or preparing failed.
    sqlite3_finalize(st);
    sqlite3_close(c);
    return out;
}

// A stop with mail on closes the database as one with mail off does: the write-ahead log is
// copied into the database file and removed, so that the file alone holds what was committed,
// whether the relay takes the mail, nothing listens where it should be, or a delivery is still
// waiting for the relay's answer at the signal.
TEST(MailServer, AStopLeavesEveryCommitInTheDatabaseFile) {
    REQUIRE_SINK();
    enum class Relay { Off, Sink, Nowhere, Hanging };
    const std::pair<Relay, const char*> cases[] = {
        {Relay::Off, "mail off"},
        {Relay::Sink, "relay taking the mail"},
        {Relay::Nowhere, "nothing listening"},
        {Relay::Hanging, "relay not answering"},
    };
    for (const auto& [relay, name] : cases) {
        SCOPED_TRACE(name);
        SmtpSink sink;
        HeaderList env{{"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}};
        if (relay != Relay::Off) env = mail_env(sink);
        // `mail_env` has already put the sink's port in the list, and this case relies on the
        // later entry taking its place.
        if (relay == Relay::Nowhere) env.push_back({"ZD_REVEV_SMTP_PORT", std::to_string(unused_port())});
        if (relay == Relay::Hanging) sink.refuse("hang");
        TestServer srv({.env = env});
        for (const std::string user : {"ann", "ben", "cid"})
            ASSERT_EQ(register_user(srv, user, user + "@example.org"), 201);
        if (relay == Relay::Sink) {
            EXPECT_EQ(sink.wait_for(3).size(), 3u);
        }
        if (relay != Relay::Off) {
            // The worker has taken up the mail: delivered, failed, or waiting for the relay.
            Db db = database(srv.data_dir());
            const char* sql = relay == Relay::Sink ? "SELECT COUNT(*) FROM mail_outbox WHERE sent_at IS NOT NULL"
                                                   : "SELECT COUNT(*) FROM mail_outbox WHERE attempts > 0";
            // A relay that does not answer holds up the first delivery, so only one attempt is
            // sure to be on record. In the other two cases all three mails are tried.
            const std::int64_t want = relay == Relay::Hanging ? 1 : 3;
            std::int64_t seen = 0;
            // Gives the worker up to about ten seconds (500 times 20 ms) and stops as soon as the
            // wanted count is reached.
            for (int i = 0; i < 500 && seen < want; ++i) {
                seen = db.run_sync([sql](Tx& tx) { return *tx.row(sql, Params{}, [](const Row& r) { return r.i64(0); }); });
                if (seen < want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_GE(seen, want);
        }
        // The test's own connection went out of scope with the block above, and has to: SQLite
        // copies the log over and removes it when the last connection closes, so one still open
        // here would keep it in place.
        EXPECT_EQ(srv.stop(), 0) << srv.stderr_text();
        const auto file = srv.data_dir() / "zd-revev.sqlite3";
        const auto wal = srv.data_dir() / "zd-revev.sqlite3-wal";
        // A removed log and an empty one both count as copied. The sizes in the message are read
        // only on failure, when the log is known to exist, so asking for its size does not throw.
        EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0)
            << std::filesystem::file_size(wal) << " bytes of log left beside a file of "
            << std::filesystem::file_size(file);
        // All three registrations must be in the file itself, whatever became of their mails.
        EXPECT_EQ(count_in_file_alone(file, "SELECT COUNT(*) FROM users"), 3);
    }
}

}  // namespace
