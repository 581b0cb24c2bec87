// Mail without a network: the address rule, the mailbox parser, the mailer's configuration, the
// message builder, the mail texts, the outbox schedule with a fake clock, and the digest.
#include "mail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>

#include "config.hpp"
#include "crypto.hpp"
#include "digest.hpp"
#include "lib.hpp"
#include "routes/account.hpp"
#include "support/async.hpp"
#include "support/state.hpp"
#include "unicode.hpp"

using namespace zd;

namespace {

// Runs one query in its own transaction and reads column 0 as an integer. The optional row is
// dereferenced unchecked, so the SQL must yield a row with a non-null number; COUNT(*) does so
// even on an empty table, while MAX needs at least one matching row.
std::int64_t count(AppState& st, const std::string& sql) {
    return st.db.run_sync(
        [&](Tx& tx) { return *tx.row(sql, Params{}, [](const Row& r) { return r.i64(0); }); });
}

// ---------------------------------------------------------------------------------------------
// Address rule and mailbox parser

TEST(MailAddress, ValidEmailTable) {
    const std::string local64(64, 'a');
    auto sized = [](std::size_t total) {
        // local@ + labels of 60 bytes joined by dots, filled to exactly `total` bytes.
        std::string s = "user@";
        // For 254 the string grows 5, 65, 126, 187, 248; then six bytes are left, one becomes the
        // dot and five the last label. The dot is taken out of the remainder first, or the result
        // would overshoot by one. A total such as 66 would end in a dot, so not every size gives a
        // well-formed domain.
        while (s.size() < total) {
            std::size_t left = total - s.size();
            if (s.back() != '@') {
                s += '.';
                --left;
            }
            // Labels of 60 bytes stay under the 63-byte limit of DNS, so the total length is the
            // one thing that can make a sized address invalid.
            s += std::string(std::min<std::size_t>(left, 60), 'd');
        }
        return s;
    };
    // Checks the helper itself, so that a verdict on the two length cases below really is about
    // 254 and 255 bytes.
    ASSERT_EQ(sized(254).size(), 254u);
    ASSERT_EQ(sized(255).size(), 255u);
    struct Case {
        std::string text;
        bool valid;
    };
    // The two sized rows differ by a single byte and so pin the limit: 254 bytes in total pass,
    // 255 do not. The blank-only row shows that trimming may leave nothing, which counts as
    // invalid just as the empty text does.
    const Case cases[] = {
        {"alice@example.org", true},
        {"  Alice.B+tag@Mail.Example.org\t", true},  // blanks around, case kept
        {"first.last@sub.example.co", true},
        {"user@localhost", false},                  // domain without a dot
        {"@example.org", false},                    // begins with the at sign
        {"user@.example.org", false},               // domain begins with a dot
        {"user@example.org.", false},               // ends with a dot
        {"us er@example.org", false},               // blank inside
        {"user,x@example.org", false},
        {"user;x@example.org", false},
        {"Alice <alice@example.org>", false},       // display name form
        {"<alice@example.org>", false},
        {"user\n@example.org", false},
        {"a..b@example.org", false},
        {"user@exa_mple.org", false},               // not a host name
        {"a@b@example.org", false},                 // the domain rules look past the last at sign only
        {"a.b@c@example.org", false},
        {sized(254), true},
        {sized(255), false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mail::valid_email(c.text), c.valid);
    }
}

// The error pointer may be left out, as two of the calls here do. The ASSERT on each result comes
// before its fields are read, because a refused mailbox has none to dereference.
TEST(MailAddress, ParseMailbox) {
    std::string err;
    auto a = mail::parse_mailbox("Zendrofax Revev <no-reply@example.org>", &err);
    ASSERT_TRUE(a) << err;
    EXPECT_EQ(a->name, "Zendrofax Revev");
    EXPECT_EQ(a->address, "no-reply@example.org");

    // A quoted display name comes back without its outer quotes and with the backslash escapes
    // undone. Inside the quotes the comma is plain text and not a separator between addresses.
    auto q = mail::parse_mailbox(R"("Doe, \"JD\" Jane" <jane@x.org>)", &err);
    ASSERT_TRUE(q) << err;
    EXPECT_EQ(q->name, R"(Doe, "JD" Jane)");

    auto bare = mail::parse_mailbox("<bare@x.org>");
    ASSERT_TRUE(bare);
    // Angle brackets without a name give no name at all, not an empty one; format_mailbox relies
    // on that difference to print the bare address.
    EXPECT_FALSE(bare->name);

    auto cz = mail::parse_mailbox("Žofie Nováková <zofie@x.cz>");
    ASSERT_TRUE(cz);
    EXPECT_EQ(cz->name, "Žofie Nováková");

    // Header injection through a line break is refused.
    EXPECT_FALSE(mail::parse_mailbox("a@b.org\r\nBcc: evil@x.org", &err));
    // The text of the error matters as well: it shows the line break itself was the reason, not
    // some later rule about the domain.
    EXPECT_EQ(err, "control character in mailbox");
    EXPECT_FALSE(mail::parse_mailbox("no address here", &err));
    EXPECT_EQ(err, "missing '@' in address");
    // An unclosed bracket and a stray bracket inside an unquoted name are both refused; only the
    // refusal is checked here, not the wording.
    EXPECT_FALSE(mail::parse_mailbox("Name <a@b.org", &err));
    EXPECT_FALSE(mail::parse_mailbox("Na<me> <a@b.org>", &err));
    // The domain label begins with a hyphen, which host names do not allow.
    EXPECT_FALSE(mail::parse_mailbox("a@-b.org", &err));
    EXPECT_EQ(err, "invalid domain");
}

// ---------------------------------------------------------------------------------------------
// Mailer configuration

SmtpConfig smtp_table(std::string tls, std::optional<std::uint16_t> port = std::nullopt) {
    // Starts from the defaults and sets only what the mailer tests vary or check. A port left as
    // nullopt lets the mailer choose one from the TLS mode.
    SmtpConfig s = SmtpConfig::defaults();
    s.host = "relay.example.org";
    s.tls = std::move(tls);
    s.port = port;
    s.from = "Zendrofax Revev <no-reply@example.org>";
    return s;
}

TEST(Mailer, FromConfigPortsAndModes) {
    // Having no SMTP table at all is a valid configuration and gives a disabled mailer instead of
    // an error.
    EXPECT_TRUE(Mailer::from_config(std::nullopt).disabled());
    struct Case {
        std::string tls;
        std::optional<std::uint16_t> port;
        SmtpTls mode;
        std::uint16_t expect_port;
    };
    // The first three rows leave the port out and expect the default of their mode: 465, 587 and
    // 25. The other three show that a given port wins over the default without changing the mode.
    const Case cases[] = {
        {"tls", std::nullopt, SmtpTls::Implicit, 465},  {"starttls", std::nullopt, SmtpTls::StartTls, 587},
        {"none", std::nullopt, SmtpTls::None, 25},      {"tls", 2465, SmtpTls::Implicit, 2465},
        {"starttls", 2587, SmtpTls::StartTls, 2587},    {"none", 2525, SmtpTls::None, 2525},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tls);
        Mailer m = Mailer::from_config(smtp_table(c.tls, c.port));
        // Must hold before transport() is dereferenced below, so it is an ASSERT that ends the
        // test.
        ASSERT_EQ(m.kind(), Mailer::Kind::Smtp);
        EXPECT_EQ(m.transport()->tls, c.mode);
        EXPECT_EQ(m.transport()->port, c.expect_port);
        EXPECT_EQ(m.transport()->host, "relay.example.org");
        // smtp_table sets no timeout, so twenty seconds is what a table that says nothing about it
        // ends up with.
        EXPECT_EQ(m.transport()->timeout, std::chrono::seconds(20));
    }
}

TEST(Mailer, FromConfigCredentialsAndRefusals) {
    SmtpConfig s = smtp_table("starttls");
    // The password stays set on purpose: the empty user name alone must be enough to switch
    // authentication off.
    s.username = "";
    s.password = "pw";
    EXPECT_FALSE(Mailer::from_config(s).transport()->username);  // empty user name: no authentication
    s.username = "mailer";
    // A user name without a password keeps authentication on, with an empty string as the password
    // instead of a missing value.
    s.password.reset();
    auto m = Mailer::from_config(s);
    EXPECT_EQ(m.transport()->username, "mailer");
    EXPECT_EQ(m.transport()->password, "");

    s.reply_to = "   ";
    EXPECT_NO_THROW(Mailer::from_config(s));  // blank reply-to is none

    // Turns the outcome into text so that a table wrongly accepted shows up as "accepted" in the
    // comparison. Only MailerError is caught; an exception of another type would escape and fail
    // the test.
    auto refusal = [](const SmtpConfig& c) {
        try {
            Mailer::from_config(c);
        } catch (const MailerError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    SmtpConfig bad_from = smtp_table("none");
    bad_from.from = "not \"an\" address";
    // The message names the setting, quotes its value with the inner quotes escaped, and ends with
    // the parser's own error text.
    EXPECT_EQ(refusal(bad_from), "smtp.from \"not \\\"an\\\" address\": missing '@' in address");
    SmtpConfig bad_reply = smtp_table("none");
    // The address has an at sign but nothing after it, so the parser gets as far as the domain
    // rule and fails there.
    bad_reply.reply_to = "Help <desk@>";
    EXPECT_EQ(refusal(bad_reply), "smtp.reply_to \"Help <desk@>\": invalid domain");
}

// ---------------------------------------------------------------------------------------------
// Message building

// Decodes a header value made of RFC 2047 B-words (folded) or returns it unchanged.
std::string decode_words(const std::string& v) {
    // Text without an encoded word passes through untouched, so a successful round trip alone does
    // not prove that anything was encoded; HeaderEncoding checks that separately.
    if (v.find("=?UTF-8?B?") == std::string::npos) return v;
    std::string out;
    std::size_t pos = 0;
    // Jumps from word to word and drops whatever lies between, which removes the line break and
    // blank of a fold, as RFC 2047 wants between neighbouring words. Plain text mixed with encoded
    // words would be lost too, so the value must consist of words only.
    while ((pos = v.find("=?UTF-8?B?", pos)) != std::string::npos) {
        // The opening marker is 10 bytes long, so the base64 text starts at pos + 10.
        const std::size_t start = pos + 10;
        // Base64 has no question mark in its alphabet, so the first "?=" after the marker is the
        // end of this word.
        const std::size_t end = v.find("?=", start);
        auto part = crypto::base64_decode(v.substr(start, end - start));
        EXPECT_TRUE(part);
        // Each word holds whole characters.
        EXPECT_TRUE(unicode::is_valid_utf8(*part));
        out += *part;
        pos = end + 2;
    }
    return out;
}

TEST(MailMessage, HeaderEncoding) {
    EXPECT_EQ(mail::encode_header_text("Plain subject"), "Plain subject");
    const std::string czech = "Potvrďte svůj e-mail – Zendrofax Revev";
    const std::string long_czech = "Příliš žluťoučký kůň úpěl ďábelské ódy – " + czech + " – " + czech;
    // The third text is pure ASCII but looks like an encoded word. Left as it is, a mail reader
    // could try to decode it, so it must be encoded too.
    for (const std::string& s : {czech, long_czech, std::string("=?looks encoded?=")}) {
        SCOPED_TRACE(s);
        const std::string enc = mail::encode_header_text(s);
        // Guards the next check: decode_words gives plain text back unchanged, so the round trip
        // would also pass if nothing had been encoded.
        EXPECT_NE(enc, s);
        EXPECT_EQ(decode_words(enc), s);
        std::size_t start = 0;
        // Measures each physical line. The loop has no condition of its own because the last line,
        // which has no CRLF behind it, must be measured before the break.
        for (std::size_t nl = enc.find("\r\n"); ; nl = enc.find("\r\n", start)) {
            const std::size_t len = (nl == std::string::npos ? enc.size() : nl) - start;
            // The nine bytes are added for every line and not just the first, so continuation
            // lines must also stay within 69 bytes. 78 is the line length recommended by RFC 5322.
            EXPECT_LE(len + 9, 78u);  // with "Subject: " in front of the first line
            if (nl == std::string::npos) break;
            EXPECT_EQ(enc[nl + 2], ' ');  // folded lines go on with a blank
            // Skips only the CRLF, so the folding blank counts towards the length of the next
            // line.
            start = nl + 2;
        }
    }
    EXPECT_EQ(mail::format_mailbox({"Zendrofax Revev", "a@b.org"}), "Zendrofax Revev <a@b.org>");
    // A comma would separate two addresses in a header, so the name is put in quotes and its own
    // quotes are escaped, the reverse of what parse_mailbox does.
    EXPECT_EQ(mail::format_mailbox({"Doe, \"J\"", "a@b.org"}), "\"Doe, \\\"J\\\"\" <a@b.org>");
    EXPECT_EQ(mail::format_mailbox({std::nullopt, "a@b.org"}), "a@b.org");
    // Only the name becomes an encoded word; the address stays outside in plain ASCII, where mail
    // servers and readers expect it.
    const std::string enc_name = mail::format_mailbox({"Žofie", "z@x.cz"});
    EXPECT_EQ(enc_name, "=?UTF-8?B?" + crypto::base64("Žofie") + "?= <z@x.cz>");
}

// Finds a header by its name at the start of a line and returns the rest of that line. A folded
// value is cut at its first line break, so it suits short values. The name is matched with exact
// case, and the whole message is searched, body included.
std::string header_of(const std::string& msg, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    // A CRLF in front lets the very first header match the same key as all the others.
    const std::string m = "\r\n" + msg;
    const auto p = m.find(key);
    if (p == std::string::npos) return "<none>";
    // If no CRLF follows, find gives npos; the computed length is then huge and substr simply
    // takes everything up to the end.
    return m.substr(p + key.size(), m.find("\r\n", p + key.size()) - p - key.size());
}

TEST(MailMessage, BuildsHeadersAndCrlfBody) {
    const Mailbox from{"Zendrofax Revev", "no-reply@example.org"};
    const Mailbox to{std::nullopt, "alice@example.org"};
    // The time is one day plus 3723 seconds, that is 1 hour, 2 minutes and 3 seconds after the
    // epoch day, which gives the Date checked below. The body has a line holding a single dot,
    // which has a special meaning in SMTP.
    const std::string ascii = mail::build_message(from, to, Mailbox{std::nullopt, "help@example.org"}, "Hi",
                                                  "line one\nline two\n.\nend", 86400000 + 3723000, "id1@example.org");
    // The first line feed must be the second half of the first CRLF, hence the + 1.
    EXPECT_EQ(ascii.find("\n", 0) , ascii.find("\r\n") + 1);
    for (std::size_t i = 0; i < ascii.size(); ++i)
        if (ascii[i] == '\n') ASSERT_EQ(ascii[i - 1], '\r') << "bare line feed at " << i;
    EXPECT_EQ(header_of(ascii, "Date"), "Fri, 02 Jan 1970 01:02:03 +0000");
    EXPECT_EQ(header_of(ascii, "From"), "Zendrofax Revev <no-reply@example.org>");
    EXPECT_EQ(header_of(ascii, "To"), "alice@example.org");
    EXPECT_EQ(header_of(ascii, "Reply-To"), "help@example.org");
    EXPECT_EQ(header_of(ascii, "Subject"), "Hi");
    EXPECT_EQ(header_of(ascii, "Message-ID"), "<id1@example.org>");
    EXPECT_EQ(header_of(ascii, "MIME-Version"), "1.0");
    EXPECT_EQ(header_of(ascii, "Content-Type"), "text/plain; charset=utf-8");
    // A body of pure ASCII goes out as it is; the Czech body further down switches to base64.
    EXPECT_EQ(header_of(ascii, "Content-Transfer-Encoding"), "7bit");
    // The lone dot is not doubled at this stage, so the built message is still free of SMTP
    // transfer escaping. A final line end is added although the text had none.
    EXPECT_TRUE(ascii.ends_with("\r\n\r\nline one\r\nline two\r\n.\r\nend\r\n"));

    const std::string body = "Dobrý den,\n\nodkaz:\nhttps://x/y";
    // No reply address means no Reply-To header at all rather than an empty one, and time 0 must
    // be formatted as the epoch itself.
    const std::string utf8 = mail::build_message(from, to, std::nullopt, "Obnovení hesla", body, 0, "id2@x");
    EXPECT_EQ(header_of(utf8, "Reply-To"), "<none>");
    EXPECT_EQ(header_of(utf8, "Date"), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(header_of(utf8, "Content-Transfer-Encoding"), "base64");
    EXPECT_EQ(decode_words(header_of(utf8, "Subject")), "Obnovení hesla");
    // The first blank line ends the headers; the four bytes skipped are its two CRLF pairs.
    std::string b64 = utf8.substr(utf8.find("\r\n\r\n") + 4);
    // The encoded body may be wrapped, so line breaks are taken out before decoding it in one
    // piece.
    std::string joined;
    for (char c : b64)
        if (c != '\r' && c != '\n') joined.push_back(c);
    // Line feeds were turned into CRLF before encoding, so they are inside the base64 data. Unlike
    // the 7bit body, the decoded text gets no extra line end.
    EXPECT_EQ(crypto::base64_decode(joined), "Dobrý den,\r\n\r\nodkaz:\r\nhttps://x/y");
}

// ---------------------------------------------------------------------------------------------
// Mail texts

Config text_config(std::optional<std::string> contact) {
    // Fills in the two settings that the footer prints. Without a contact address the footer
    // leaves that line out.
    Config c = Config::defaults();
    c.public_url = "https://revev.example.org";
    c.contact_email = std::move(contact);
    return c;
}

TEST(MailTexts, Footer) {
    EXPECT_EQ(mail::footer(text_config(std::nullopt), false),
              "\n\n--\nZendrofax Revev · https://revev.example.org\nThis message was sent automatically.");
    EXPECT_EQ(mail::footer(text_config("ops@example.org"), false),
              "\n\n--\nZendrofax Revev · https://revev.example.org\nContact: ops@example.org\nThis message was sent "
              "automatically.");
    EXPECT_EQ(mail::footer(text_config(std::nullopt), true),
              "\n\n--\nZendrofax Revev · https://revev.example.org\nTento e-mail byl odeslán automaticky.");
    EXPECT_EQ(mail::footer(text_config("ops@example.org"), true),
              "\n\n--\nZendrofax Revev · https://revev.example.org\nKontakt: ops@example.org\nTento e-mail byl "
              "odeslán automaticky.");
}

// The link is just "L", so the whole body can be compared letter by letter. The last argument
// chooses Czech, and the footer must follow the same choice, or a mail would mix the languages.
TEST(MailTexts, AccountMailsInBothLanguages) {
    const Config c = text_config(std::nullopt);
    const std::string en_footer = mail::footer(c, false), cs_footer = mail::footer(c, true);
    auto v = mail::verify_mail(c, "a@x.org", "alice", "L", false);
    EXPECT_EQ(v.to, "a@x.org");
    EXPECT_EQ(v.subject, "Confirm your email – Zendrofax Revev");
    EXPECT_EQ(v.body, "Hello alice,\n\nplease confirm your email address by opening this link (valid for 48 hours):\n\nL"
                      "\n\nIf you did not create an account, ignore this message." + en_footer);
    v = mail::verify_mail(c, "a@x.org", "alice", "L", true);
    EXPECT_EQ(v.subject, "Potvrďte svůj e-mail – Zendrofax Revev");
    EXPECT_EQ(v.body, "Dobrý den, alice,\n\npotvrďte prosím svou e-mailovou adresu otevřením odkazu (platí 48 hodin):"
                      "\n\nL\n\nPokud jste si účet nezakládali, zprávu ignorujte." + cs_footer);
    auto r = mail::reset_mail(c, "a@x.org", "alice", "L", false);
    EXPECT_EQ(r.subject, "Reset your password – Zendrofax Revev");
    EXPECT_EQ(r.body, "Hello alice,\n\nset a new password with this link (valid for 1 hour):\n\nL\n\nIf you did not ask "
                      "for this, ignore this message; your password stays unchanged." + en_footer);
    r = mail::reset_mail(c, "a@x.org", "alice", "L", true);
    EXPECT_EQ(r.subject, "Obnovení hesla – Zendrofax Revev");
    EXPECT_EQ(r.body, "Dobrý den, alice,\n\nnové heslo si nastavíte na tomto odkazu (platí 1 hodinu):\n\nL\n\nPokud jste "
                      "o obnovení nežádali, zprávu ignorujte; heslo zůstává beze změny." + cs_footer);
}

// An invitation takes no language argument: subject and opening are given in both languages, while
// the footer is the English one.
TEST(MailTexts, Invitation) {
    const Config c = text_config("ops@example.org");
    const std::string head =
        "You are invited to create an account on Zendrofax Revev:\nJste zváni k založení účtu v Zendrofax Revev:\n\nL";
    auto plain = mail::invite_mail(c, "n@x.org", "L", "");
    EXPECT_EQ(plain.subject, "Invitation to Zendrofax Revev / Pozvánka do Zendrofax Revev");
    EXPECT_EQ(plain.body, head + mail::footer(c, false));
    // A note is set in curly quotes as its own paragraph between the link and the footer; an empty
    // note, as above, adds neither quotes nor blank lines.
    auto noted = mail::invite_mail(c, "n@x.org", "L", "Welcome aboard");
    EXPECT_EQ(noted.body, head + "\n\n“Welcome aboard”" + mail::footer(c, false));
}

// ---------------------------------------------------------------------------------------------
// Outbox with a fake clock

struct FakeClock {
    // The time is shared and not copied: every function from fn() holds the same counter, so a
    // later set() also reaches clocks already handed out. That is also why set() can be const.
    std::shared_ptr<std::atomic<std::int64_t>> t = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    mail::Clock fn() const {
        return [t = t] { return t->load(); };
    }
    std::int64_t now() const { return t->load(); }
    void set(std::int64_t v) const { t->store(v); }
};

// Queues n mails, each in its own transaction, with the subjects s0, s1 and so on. The mailer must
// be enabled first, because enqueue returns false for a disabled one and the check inside would
// fail.
void queue(AppState& st, const std::string& to, int n = 1) {
    for (int i = 0; i < n; ++i) {
        st.db.run_sync([&](Tx& tx) {
            EXPECT_TRUE(mail::enqueue(tx, st, "verify", "u1", OutMail{to, "s" + std::to_string(i), "b"}));
        });
    }
}

std::int64_t flush_at(AppState& st, const FakeClock& clock) {
    // Kept in a named local so that the clock lives until run_sync has finished the flush,
    // whichever way flush takes it.
    const mail::Clock fn = clock.fn();
    return test::run_sync(mail::flush(st, fn));
}

// An empty sent_at marks a mail not yet delivered, and last_error is filled by a failed attempt.
struct OutRow {
    std::int64_t attempts;
    std::int64_t next_at;
    std::optional<std::int64_t> sent_at;
    std::optional<std::string> last_error;
};

// The row must exist, since the result is dereferenced unchecked. Tests start with a fresh outbox,
// so the first queued mail has id 1.
OutRow out_row(AppState& st, std::int64_t id) {
    return *st.db.run_sync([&](Tx& tx) {
        return tx.row("SELECT attempts, next_at, sent_at, last_error FROM mail_outbox WHERE id = ?1", Params{id},
                      [](const Row& r) { return OutRow{r.i64(0), r.i64(1), r.opt_i64(2), r.opt_text(3)}; });
    });
}

TEST(MailOutbox, DisabledQueuesNothing) {
    test::TestState ts;
    AppState& st = ts.state();
    // With the mailer left disabled, enqueue reports false and writes no row, so no stale mails
    // pile up to go out once mail is switched on.
    EXPECT_FALSE(st.db.run_sync(
        [&](Tx& tx) { return mail::enqueue(tx, st, "verify", std::nullopt, OutMail{"a@x.org", "s", "b"}); }));
    EXPECT_EQ(count(st, "SELECT COUNT(*) FROM mail_outbox"), 0);
    EXPECT_EQ(test::run_sync(mail::flush(st)), 0);
}

TEST(MailOutbox, PassSendsFiftyLowestIdsInOrder) {
    test::TestState ts;
    AppState& st = ts.state();
    st.mailer = Mailer::memory();
    for (int i = 0; i < 120; ++i) {
        st.db.run_sync([&](Tx& tx) {
            mail::enqueue(tx, st, "digest", std::nullopt, OutMail{"a@x.org", "m" + std::to_string(i), "b"});
        });
    }
    FakeClock clock;
    // The rows were queued without the fake clock, so it is set a second ahead of the real time to
    // make them all due.
    clock.set(db::now_ms() + 1000);
    EXPECT_EQ(flush_at(st, clock), 50);
    auto sent = st.mailer.sent();
    ASSERT_EQ(sent.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)].subject, "m" + std::to_string(i));
    // A success also counts as an attempt, hence attempts = 1 and not 0.
    EXPECT_EQ(count(st, "SELECT COUNT(*) FROM mail_outbox WHERE sent_at IS NOT NULL AND attempts = 1 AND "
                        "last_error IS NULL"),
              50);
    // Fifty sent rows with a highest id of 50 can only be ids 1 to 50, so no row was skipped.
    EXPECT_EQ(count(st, "SELECT MAX(id) FROM mail_outbox WHERE sent_at IS NOT NULL"), 50);
    // The clock stands still: the rest is due already, and 120 mails need passes of 50, 50 and 20
    // before one finds nothing.
    EXPECT_EQ(flush_at(st, clock), 50);
    EXPECT_EQ(flush_at(st, clock), 20);
    EXPECT_EQ(flush_at(st, clock), 0);
    EXPECT_EQ(st.mailer.sent().size(), 120u);
}

TEST(MailOutbox, RetryScheduleUntilDead) {
    test::TestState ts;
    AppState& st = ts.state();
    // The recipient never parses, so every attempt fails before any connection is made.
    SmtpTransport t;
    t.host = "127.0.0.1";
    t.port = 9;
    t.tls = SmtpTls::None;
    st.mailer = Mailer::smtp(Mailbox{std::nullopt, "from@example.org"}, std::nullopt, t);
    queue(st, "not a mailbox");
    FakeClock clock;
    clock.set(db::now_ms() + 10);
    // The wait doubles with each failure and is capped at an hour: the seventh would be 64 minutes
    // and becomes 60.
    const std::int64_t minutes[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        // flush returns the number of mails sent, so a failed attempt counts as 0 although it was
        // made; the attempts column tells the two apart.
        EXPECT_EQ(flush_at(st, clock), 0);
        OutRow r = out_row(st, 1);
        EXPECT_EQ(r.attempts, attempt + 1);
        EXPECT_FALSE(r.sent_at);
        ASSERT_TRUE(r.last_error);
        EXPECT_TRUE(r.last_error->starts_with("recipient: ")) << *r.last_error;
        // The wait is counted from the time of the failed attempt, not from the previous due time,
        // so a late pass pushes the whole schedule back.
        EXPECT_EQ(r.next_at, clock.now() + minutes[attempt] * 60000);
        // Not due a millisecond early, even when the worker is woken.
        clock.set(r.next_at - 1);
        EXPECT_EQ(flush_at(st, clock), 0);
        EXPECT_EQ(out_row(st, 1).attempts, attempt + 1);
        // Exactly the due time is enough for the next round to try again.
        clock.set(r.next_at);
    }
    // Dead: never selected again.
    clock.set(clock.now() + 365LL * 86400000);
    // A year later next_at is long past, so it is the limit of eight attempts that keeps the row
    // out, not the schedule.
    EXPECT_EQ(flush_at(st, clock), 0);
    EXPECT_EQ(out_row(st, 1).attempts, 8);
    // Values outside the schedule are clamped: a negative count gives the first wait of one
    // minute, and a large one gives the hour instead of overflowing while doubling.
    EXPECT_EQ(mail::retry_delay_ms(-3), 60000);
    EXPECT_EQ(mail::retry_delay_ms(100), 3600000);
}

TEST(MailOutbox, PruneKeepsPendingRows) {
    test::TestState ts;
    AppState& st = ts.state();
    st.mailer = Mailer::memory();
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t day = 86400000;
    st.db.run_sync([&](Tx& tx) {
        // Writes rows directly, since enqueue could not give them old times or used-up attempts.
        // created_at and next_at share one value, and ids follow the order of the calls, 1 to 6.
        auto add = [&](std::int64_t created, std::int64_t attempts, std::optional<std::int64_t> sent) {
            tx.exec("INSERT INTO mail_outbox (kind, to_addr, subject, body_text, created_at, next_at, attempts, "
                    "sent_at) VALUES ('verify', 'a@x.org', 's', 'b', ?1, ?1, ?2, ?3)",
                    Params{created, attempts, sent});
        };
        add(now - 31 * day, 1, now - 31 * day);  // 1 sent, old: pruned
        add(now - 31 * day, 8, std::nullopt);    // 2 dead, old: pruned
        // Three attempts are below the limit of eight, so this mail can still be sent; age alone
        // must not remove it.
        add(now - 90 * day, 3, std::nullopt);    // 3 pending, very old: kept
        add(now - 29 * day, 1, now - 29 * day);  // 4 sent, recent: kept
        add(now - 29 * day, 8, std::nullopt);    // 5 dead, recent: kept
        // Pins the comparison: a row must be older than 30 days to go, and one of exactly that age
        // stays.
        add(now - 30 * day, 1, now - 30 * day);  // 6 exactly 30 days: kept
    });
    test::run_sync(mail::prune(st, now));
    auto ids = st.db.run_sync([](Tx& tx) {
        return tx.rows("SELECT id FROM mail_outbox ORDER BY id", Params{}, [](const Row& r) { return r.i64(0); });
    });
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6}));
}

TEST(MailOutbox, FutureRowsWaitAndSentRowsStaySent) {
    test::TestState ts;
    AppState& st = ts.state();
    st.mailer = Mailer::memory();
    queue(st, "a@x.org", 2);
    FakeClock clock;
    clock.set(db::now_ms() + 10);
    // Row 2 becomes due one millisecond after the fake time, so the first pass may take only row
    // 1.
    st.db.run_sync([&](Tx& tx) { tx.exec("UPDATE mail_outbox SET next_at = ?1 WHERE id = 2", Params{clock.now() + 1}); });
    EXPECT_EQ(flush_at(st, clock), 1);
    EXPECT_EQ(flush_at(st, clock), 0);
    clock.set(clock.now() + 1);
    // Only the row that has just become due goes out; row 1 is due by time as well but is already
    // marked as sent.
    EXPECT_EQ(flush_at(st, clock), 1);
    EXPECT_EQ(flush_at(st, clock), 0);
    EXPECT_EQ(st.mailer.sent().size(), 2u);
}

TEST(MailOutbox, WorkerWakesAndDrainsABacklog) {
    test::TestState ts;
    AppState& st = ts.state();
    st.mailer = Mailer::memory();
    {
        // The inner block ends the worker before the test state it refers to is destroyed.
        MailBackground background(st);
        // One transaction queues 120 mails: the wake-ups fold into one, and the worker goes on
        // after each full batch instead of waiting for its 30-second period.
        st.db.run_sync([&](Tx& tx) {
            for (int i = 0; i < 120; ++i) mail::enqueue(tx, st, "digest", std::nullopt, OutMail{"a@x.org", "s", "b"});
        });
        // Ten seconds is well below the worker's 30-second period. 120 mails take three passes, so
        // a worker that slept between batches would miss the deadline. The steady clock keeps the
        // limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (st.mailer.sent().size() < 120 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(st.mailer.sent().size(), 120u);
    }
}

TEST(MailOutbox, VerificationMailQueuedInTheUsersLanguage) {
    test::TestState ts([](Config& c) { c.public_url = "https://revev.example.org"; });
    AppState& st = ts.state();
    st.mailer = Mailer::memory();
    st.db.run_sync([](Tx& tx) {
        // u1 has an address in mixed case, to show that it is kept as written, and u2 has none.
        tx.exec("INSERT INTO users (id, username, display_name, email, pw_hash, created_at) VALUES "
                "('u1', 'alice', 'Alice', 'Alice@Example.org', 'x', 1), ('u2', 'bob', 'Bob', NULL, 'x', 1)");
        tx.exec("INSERT INTO user_settings (user_id, locale) VALUES ('u1', 'cs')");
    });
    // Three outcomes are told apart: true when a mail was queued, false for a user without an
    // address, and an ApiError for an unknown user.
    EXPECT_TRUE(st.db.run_sync([&](Tx& tx) { return routes::account::send_verification(tx, st, "u1"); }));
    EXPECT_FALSE(st.db.run_sync([&](Tx& tx) { return routes::account::send_verification(tx, st, "u2"); }));
    EXPECT_THROW(st.db.run_sync([&](Tx& tx) { return routes::account::send_verification(tx, st, "nobody"); }),
                 ApiError);
    struct Queued {
        std::string kind, user, to, subject, body;
    };
    auto q = st.db.run_sync([](Tx& tx) {
        return tx.rows("SELECT kind, user_id, to_addr, subject, body_text FROM mail_outbox", Params{}, [](const Row& r) {
            return Queued{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
        });
    });
    // One row in total also proves that the false and the throwing call left nothing in the
    // outbox.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, "verify");
    EXPECT_EQ(q[0].user, "u1");
    EXPECT_EQ(q[0].to, "Alice@Example.org");
    EXPECT_EQ(q[0].subject, "Potvrďte svůj e-mail – Zendrofax Revev");
    const std::string prefix = "https://revev.example.org/account/verify?token=";
    const auto at = q[0].body.find(prefix);
    ASSERT_NE(at, std::string::npos);
    // The token is random, so it is cut out of the body and put into the expected mail. Comparing
    // the full bodies then also proves its length: a token shorter or longer than 43 characters
    // would leave the texts different.
    const std::string token = q[0].body.substr(at + prefix.size(), 43);
    EXPECT_EQ(q[0].body, mail::verify_mail(*st.config, "Alice@Example.org", "alice", prefix + token, true).body);
    // The lifetime is 172800000 ms, the 48 hours promised in the mail text. Taking the difference
    // of the two columns avoids any dependence on the current time.
    EXPECT_EQ(count(st, "SELECT COUNT(*) FROM email_tokens WHERE kind = 'verify' AND user_id = 'u1' AND "
                        "email = 'Alice@Example.org' AND created_by = 'u1' AND expires_at - created_at = 172800000"),
              1);
}

// ---------------------------------------------------------------------------------------------
// Digest

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMin = 60000;

// Sets up users, settings and notifications straight in the database and runs digest passes at a
// chosen time. ts must be declared before st, because st refers to the state inside it and members
// are initialised in that order.
struct DigestFixture {
    test::TestState ts{[](Config& c) { c.public_url = "https://revev.example.org"; }};
    AppState& st = ts.state();
    int serial = 0;

    // The mailer has to be enabled, because a digest pass does nothing with a disabled one. The
    // memory mailer makes no connection.
    DigestFixture() { st.mailer = Mailer::memory(); }

    // The defaults describe a user who may receive digests; each extra argument takes away one
    // condition. The id doubles as the username, and the display name becomes "Name " plus the id,
    // so "bob" appears in a digest as "Name bob".
    void user(const std::string& id, std::optional<std::string> email = "x@example.org", bool verified = true,
              int disabled = 0, bool deleted = false) {
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO users (id, username, display_name, email, pw_hash, created_at, email_verified_at, "
                    "disabled, deleted_at) VALUES (?1, ?1, 'Name ' || ?1, ?2, 'x', 1, ?3, ?4, ?5)",
                    Params{id, email, verified ? SqlValue(std::int64_t{1}) : SqlValue(), disabled,
                           deleted ? SqlValue(std::int64_t{5}) : SqlValue()});
        });
    }
    // Optional for a user: without this row the pass works with the default settings. An empty
    // last means that no digest has been sent so far.
    void settings(const std::string& id, const std::string& digest, const std::string& locale,
                  std::optional<std::int64_t> last) {
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO user_settings (user_id, email_digest, locale, last_digest_at) VALUES (?1, ?2, ?3, ?4)",
                    Params{id, digest, locale, last});
        });
    }
    // Adds an unread, unmailed notification with a chosen creation time. Ids come from a counter,
    // n1, n2 and so on, so several notes in one test never clash.
    void note(const std::string& user, std::int64_t created, std::string kind = "reply",
              std::optional<std::string> actor = std::nullopt, std::string title = "Board",
              std::string excerpt = "hello") {
        const std::string id = "n" + std::to_string(++serial);
        st.db.run_sync([&](Tx& tx) {
            tx.exec("INSERT INTO notifications (id, user_id, kind, actor_id, title, excerpt, created_at) VALUES "
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    Params{id, user, kind, actor, title, excerpt, created});
        });
    }
    // Returns the number of digest mails queued in this pass. The time is a plain argument, so
    // passes may be run in any order of time.
    std::int64_t run(std::int64_t now) { return test::run_sync(notify::run_digest(st, now)); }
    struct Mail {
        std::string user, to, subject, body;
    };
    // Reads the mails from the outbox, where the digest only queues them; no flush is needed to
    // see the text.
    std::vector<Mail> mails() {
        return st.db.run_sync([](Tx& tx) {
            return tx.rows("SELECT user_id, to_addr, subject, body_text FROM mail_outbox WHERE kind = 'digest' ORDER BY id",
                           Params{}, [](const Row& r) { return Mail{r.text(0), r.text(1), r.text(2), r.text(3)}; });
        });
    }
};

TEST(Digest, ExactLayoutEnglish) {
    DigestFixture f;
    f.user("alice", "alice@example.org");
    f.user("bob");
    // The three notes cover a known actor with an excerpt, an unknown kind with neither actor nor
    // excerpt, and an actor id that matches no user.
    f.note("alice", kNow - 30 * kMin, "mention", "bob", "Team Board", "look @alice");
    f.note("alice", kNow - 20 * kMin, "something_else", std::nullopt, "System", "");
    f.note("alice", kNow - 15 * kMin, "team_added", "ghost-user", "Crew", "editor");
    EXPECT_EQ(f.run(kNow), 1);
    auto m = f.mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].user, "alice");
    EXPECT_EQ(m[0].to, "alice@example.org");
    EXPECT_EQ(m[0].subject, "3 new notifications – Zendrofax Revev");
    // Entries run from oldest to newest. A missing or unknown actor is shown as Zendrofax, an
    // unknown kind falls back to "notification", and an empty excerpt leaves out the quoted line.
    EXPECT_EQ(m[0].body,
              "Hello alice,\n\nyou have 3 unread notifications:\n\n"
              "• Name bob mentioned you — Team Board\n  „look @alice“\n"
              "• Zendrofax notification — System\n"
              "• Zendrofax added you to a team — Crew\n  „editor“\n"
              "\nOpen Zendrofax Studio or the Launcher to read them. Turn digests off in your account settings." +
                  mail::footer(*f.st.config, false));
    // A settings row now exists with the defaults and the time of this digest.
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM user_settings WHERE user_id = 'alice' AND email_digest = 'daily' AND "
                          "locale = 'en' AND last_digest_at = " + std::to_string(kNow)),
              1);
    // Marking the notes as mailed is what keeps them out of the passes that follow.
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM notifications WHERE emailed_at = " + std::to_string(kNow)), 3);
    // A second pass, or a restart running one at once, sends nothing more.
    EXPECT_EQ(f.run(kNow), 0);
    EXPECT_EQ(f.run(kNow + 5 * kMin), 0);
    EXPECT_EQ(f.mails().size(), 1u);
}

TEST(Digest, TwentyFiveInCzech) {
    DigestFixture f;
    f.user("jana");
    f.settings("jana", "hourly", "cs", std::nullopt);
    // T0 is the oldest at 60 minutes and T24 the newest at 36, so all are old enough to mail and
    // their order is fixed.
    for (int i = 0; i < 25; ++i) f.note("jana", kNow - (60 - i) * kMin, "item_comment", std::nullopt, "T" + std::to_string(i), "");
    EXPECT_EQ(f.run(kNow), 1);
    auto m = f.mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subject, "25 nových upozornění – Zendrofax Revev");
    std::string expect = "Dobrý den, jana,\n\nmáte 25 nepřečtených upozornění:\n\n";
    // Only the first twenty are listed; the remaining 25 - 20 = 5 are summed up in one line, while
    // the subject still gives the full count.
    for (int i = 0; i < 20; ++i) expect += "• Zendrofax okomentoval(a) vaši položku — T" + std::to_string(i) + "\n";
    expect += "… a dalších 5\n\nOtevřete Zendrofax Studio nebo Launcher a přečtěte si je. Souhrny vypnete v nastavení "
              "účtu." + mail::footer(*f.st.config, true);
    EXPECT_EQ(m[0].body, expect);
    // The five notes that were only counted are marked too, so they do not come back in the next
    // digest.
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM notifications WHERE emailed_at IS NOT NULL"), 25);
}

TEST(Digest, GraceAndIntervals) {
    DigestFixture f;
    f.user("h");
    f.settings("h", "hourly", "en", kNow - 59 * kMin);
    f.note("h", kNow - 30 * kMin);
    EXPECT_EQ(f.run(kNow), 0);  // the last digest was 59 minutes ago
    // Exactly 60 minutes after the last digest is enough for the hourly setting.
    EXPECT_EQ(f.run(kNow + kMin), 1);

    f.user("d");
    f.settings("d", "daily", "en", kNow);
    f.note("d", kNow - 30 * kMin);
    EXPECT_EQ(f.run(kNow + 2 * kMin), 0);  // d inside its day, h has nothing new
    // One millisecond short of a full day is still too early for d; the next line shows that the
    // full day is enough.
    EXPECT_EQ(f.run(kNow + 86400000 - 1), 0);
    EXPECT_EQ(f.run(kNow + 86400000), 1);

    f.user("g");
    f.note("g", kNow - 9 * kMin);  // 9 minutes old: not yet
    // This pass runs at an earlier time than those before it. h and d have nothing left to mail,
    // so the result depends on g alone.
    EXPECT_EQ(f.run(kNow), 0);
    EXPECT_EQ(f.run(kNow + kMin), 1);  // 10 minutes old
    // Read notifications are never mailed.
    f.user("r");
    f.note("r", kNow - 60 * kMin);
    f.st.db.run_sync([](Tx& tx) { tx.exec("UPDATE notifications SET read_at = 1 WHERE user_id = 'r'"); });
    // The note is 70 minutes old and the user is eligible, so having been read is the only thing
    // that holds it back.
    EXPECT_EQ(f.run(kNow + 10 * kMin), 0);
}

// Each user fails exactly one condition: no address, address not verified, account disabled,
// account deleted, or digests turned off.
TEST(Digest, IneligibleUsersGetNothingAndStayUnmarked) {
    DigestFixture f;
    f.user("noaddr", std::nullopt);
    f.user("unverified", "u@example.org", false);
    f.user("disabled", "d@example.org", true, 1);
    f.user("deleted", "x@example.org", true, 0, true);
    f.user("off");
    f.settings("off", "off", "en", std::nullopt);
    // The notes are an hour old and unread, so they would be due if their owners were eligible.
    for (const char* u : {"noaddr", "unverified", "disabled", "deleted", "off"}) f.note(u, kNow - 60 * kMin);
    EXPECT_EQ(f.run(kNow), 0);
    // Skipped users must stay unmarked: a note stamped as mailed, or a digest time set without a
    // mail, would hide or delay it once the user becomes eligible.
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM notifications WHERE emailed_at IS NOT NULL"), 0);
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM user_settings WHERE last_digest_at IS NOT NULL"), 0);
    // Turning digests on later mails everything still unmailed.
    f.st.db.run_sync([](Tx& tx) { tx.exec("UPDATE user_settings SET email_digest = 'hourly' WHERE user_id = 'off'"); });
    // Exactly one: the user who turned digests on gets the old note, while the other four are
    // still not eligible.
    EXPECT_EQ(f.run(kNow), 1);
}

TEST(Digest, DisabledMailDoesNothing) {
    DigestFixture f;
    // A default-built mailer is disabled; it replaces the memory mailer set by the fixture.
    f.st.mailer = Mailer{};
    f.user("alice");
    f.note("alice", kNow - 60 * kMin);
    EXPECT_EQ(f.run(kNow), 0);
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM notifications WHERE emailed_at IS NOT NULL"), 0);
    // A digest that goes out creates the missing settings row, as ExactLayoutEnglish shows; with
    // mail off not even that is written, so alice's notes are still waiting when mail is turned
    // on.
    EXPECT_EQ(count(f.st, "SELECT COUNT(*) FROM user_settings"), 0);
}

}  // namespace
