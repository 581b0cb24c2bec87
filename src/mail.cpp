/*
 * Parses and formats mail addresses, builds plain-text messages, delivers them over SMTP with
 * libcurl and runs a database-backed outbox. A caller queues a mail with enqueue inside its own
 * transaction, which also signals the worker. The worker then runs a pass: it selects due rows,
 * records an attempt on each, sends the mail on the blocking pool and records the outcome, so a
 * failed mail is tried again after a growing delay. The worker shares one background thread and
 * event loop with the digest worker; stopping that loop and joining the thread comes before the
 * loop is freed.
 */
#include "mail.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "digest.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "unicode.hpp"

namespace zd {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Mailbox parser

namespace {

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 (internationalised addresses and names)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The string view leaves out the literal's final NUL, so a zero byte is not taken for atext.
    // The dot is missing too: is_dot_atom and parse_phrase deal with it themselves.
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
    return s;
}

// dot-atom: atoms of atext joined by single dots.
bool is_dot_atom(std::string_view s) {
    // With dots at either end refused here, the loop only has to catch two dots in a row, as in
    // "a..b".
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        prev = c;
    }
    return true;
}

// A quoted-string spanning all of `s`: its content with the escapes removed, or none.
std::optional<std::string> quoted_content(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        // A bare quote before the last character means that the text is more than one quoted
        // string.
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            // A backslash needs a character to escape before the closing quote. In the four
            // characters "a\" the final quote is itself escaped, so the string never closes and
            // there is no result.
            if (i + 2 >= s.size()) return std::nullopt;
            c = s[++i];
        }
        out.push_back(c);
    }
    return out;
}

// Host name: labels of letters, digits and hyphens (or UTF-8), 1-63 bytes, no hyphen at either
// end, 253 bytes in all.
bool is_domain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // An empty label covers a leading, a trailing and a doubled dot. A single label such as
        // localhost passes here; valid_email is the one that asks for a dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            const bool ok =
                c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Checks a bare address without blanks around it. `error` may be null and is written only on
// failure.
bool parse_addr_spec(std::string_view s, std::string* error) {
    auto fail = [&](const char* text) {
        if (error) *error = text;
        return false;
    };
    if (s.empty()) return fail("missing address");
    // The last '@' separates the parts, because a quoted local part may hold one itself:
    // "a@b"@example.org has the local part "a@b", quotes included.
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos) return fail("missing '@' in address");
    const std::string_view local = s.substr(0, at);
    const std::string_view domain = s.substr(at + 1);
    if (local.empty()) return fail("missing local part");
    if (!is_dot_atom(local) && !quoted_content(local)) return fail("invalid local part");
    if (!is_domain(domain)) return fail("invalid domain");
    return true;
}

// Display name: words (atoms with dots, or quoted strings) separated by blanks; returns the
// decoded text.
std::optional<std::string> parse_phrase(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_wsp(s[i])) {
            // A run of blanks becomes one space and leading blanks vanish, so John  "Q. Public"
            // comes out as John Q. Public.
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            ++i;
            continue;
        }
        if (s[i] == '"') {
            // Finds the closing quote, stepping over an escaped character together with its
            // backslash so that \" does not end the string.
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
            // The step of two can carry j past the end, hence the comparison with >=; either way
            // the string was never closed.
            if (j >= s.size()) return std::nullopt;
            auto content = quoted_content(s.substr(i, j - i + 1));
            if (!content) return std::nullopt;
            out += *content;
            i = j + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!is_atext(c) && c != '.') return std::nullopt;
        out.push_back(s[i]);
        ++i;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

namespace mail {

// Accepts a bare address or a display name followed by an address in angle brackets. The result
// holds the decoded name and the address as written; `error` may be null and is set only when none
// is returned.
std::optional<Mailbox> parse_mailbox(std::string_view text, std::string* error) {
    auto fail = [&](const char* what) -> std::optional<Mailbox> {
        if (error) *error = what;
        return std::nullopt;
    };
    // Comes first because is_atext and is_domain let bytes from 0x80 up through without looking at
    // them.
    if (!unicode::is_valid_utf8(text)) return fail("invalid UTF-8 in mailbox");
    for (unsigned char c : text) {
        // Line breaks and other controls would let a value forge headers.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("control character in mailbox");
    }
    const std::string_view s = trim_wsp(text);
    if (s.empty()) return fail("empty mailbox");

    // The angle bracket that opens the address: the first '<' outside a quoted display name.
    std::size_t lt = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && s[i] == '<') {
            lt = i;
            break;
        }
    }
    Mailbox box;
    std::string_view addr = s;
    if (lt != std::string_view::npos) {
        if (s.back() != '>') return fail("missing closing '>'");
        addr = s.substr(lt + 1, s.size() - lt - 2);
        auto name = parse_phrase(trim_wsp(s.substr(0, lt)));
        if (!name) return fail("invalid display name");
        if (!name->empty()) box.name = std::move(*name);
    }
    std::string why;
    if (!parse_addr_spec(addr, &why)) {
        if (error) *error = why;
        return std::nullopt;
    }
    box.address = std::string(addr);
    return box;
}

// Stricter than parse_mailbox: only a bare address with a dot in its domain and at most 254 bytes
// passes. The answer is about the text without surrounding white space, so a caller that keeps the
// address has to trim it as well.
bool valid_email(std::string_view text) {
    const std::string_view s = unicode::trim_white_space(text);
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || s.size() > 254) return false;
    const std::string_view domain = s.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || s.ends_with('.')) return false;
    // Has to precede the loop, which decodes the text character by character.
    if (!unicode::is_valid_utf8(s)) return false;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto d = unicode::decode(s, pos);
        const char32_t c = d.cp;
        // Commas and semicolons separate addresses in a list, and angle brackets would let a
        // display name in. Refusing them here also means that parse_mailbox below treats the whole
        // text as the address.
        if (unicode::is_white_space(c) || unicode::is_control(c) || c == U',' || c == U';' || c == U'<' || c == U'>')
            return false;
        pos += d.len;
    }
    return parse_mailbox(s).has_value();
}

// Doubles from one minute up to an hour: 0 attempts before gives 60000 ms, 3 gives 8 minutes, 5
// gives 32, and 6 or more gives 64 cut to 60. The clamp also keeps the shift in range for negative
// or huge counts.
std::int64_t retry_delay_ms(std::int64_t attempts_before) {
    const std::int64_t a = std::clamp<std::int64_t>(attempts_before, 0, 6);
    return std::min<std::int64_t>(std::int64_t{1} << a, 60) * 60000;
}

// ---------------------------------------------------------------------------------------------
// Message building

namespace {

// Tabs and line breaks count as not plain. Header values that hold them are therefore encoded, and
// no raw line break gets into a header.
bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// RFC 2047 encoded words of at most 39 bytes of UTF-8 each (52 characters of base64), never
// splitting a character, folded with CRLF SP.
std::string encoded_words(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Takes whole characters while the word stays within 39 bytes. Twenty characters of two
        // bytes each are split into 19 (38 bytes) and 1, since the twentieth would make 40.
        std::size_t end = pos;
        while (end < text.size()) {
            const auto d = unicode::decode(text, end);
            if (end + d.len - pos > 39) break;
            end += d.len;
        }
        if (end == pos) end = pos + 1;  // cannot happen for valid UTF-8; guards the loop
        // Readers drop the white space between two adjacent encoded words, so the fold adds no gap
        // to the decoded text.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + crypto::base64(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

// The names come from fixed tables, so the locale has no influence, and gmtime_r gives the UTC
// time that the +0000 states. Milliseconds are cut off: 0 gives Thu, 01 Jan 1970 00:00:00 +0000.
std::string rfc5322_date(std::int64_t ms) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Line ends made CRLF whatever they were.
std::string crlf_lines(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 32 + 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r') {
            out += "\r\n";
            // The line feed of a CRLF pair is consumed with its carriage return; otherwise one
            // line end would become two.
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Tells whether the body can go out as 7bit. It expects the output of crlf_lines, since only a
// line feed starts a new count.
bool seven_bit_ok(std::string_view crlf_body) {
    std::size_t line = 0;
    for (unsigned char c : crlf_body) {
        if (c == 0 || c >= 0x80) return false;
        if (c == '\n') {
            // The carriage return was counted as part of the line: a terminated line of 997
            // characters still passes, and one of 998 makes the whole body base64.
            line = 0;
        } else if (++line > 998) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string encode_header_text(std::string_view text) {
    // Plain text holding "=?" is encoded as well, because a reader could take it for an encoded
    // word. The bound of 900 keeps the header line, which is not folded here, below the 998
    // characters a mail line may have.
    if (plain_ascii(text) && text.find("=?") == std::string_view::npos && text.size() <= 900) return std::string(text);
    return encoded_words(unicode::to_valid_utf8(text));
}

// Picks the simplest form that reads back as the same name: bare words, a quoted string, or
// encoded words for anything outside printable ASCII.
std::string format_mailbox(const Mailbox& box) {
    if (!box.name || box.name->empty()) return box.address;
    const std::string& name = *box.name;
    std::string shown;
    // The dot is not atext, so a name like J. Doe is not written bare but as "J. Doe" in quotes.
    const bool atoms = std::all_of(name.begin(), name.end(), [](char c) {
        return c == ' ' || (static_cast<unsigned char>(c) < 0x80 && is_atext(static_cast<unsigned char>(c)));
    });
    // '=' and '?' are both atext, so a name holding "=?" would pass as bare words. It goes into
    // quotes instead, where encoded words are not recognised.
    if (atoms && name.find("=?") == std::string::npos) {
        shown = name;
    } else if (plain_ascii(name)) {
        shown = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') shown.push_back('\\');
            shown.push_back(c);
        }
        shown += "\"";
    } else {
        shown = encoded_words(unicode::to_valid_utf8(name));
    }
    return shown + " <" + box.address + ">";
}

// Builds the complete message, headers and body, with CRLF line ends. `message_id` is given
// without its angle brackets.
std::string build_message(const Mailbox& from, const Mailbox& to, const std::optional<Mailbox>& reply_to,
                          std::string_view subject, std::string_view body, std::int64_t date_ms,
                          std::string_view message_id) {
    // Repair and line ends come first, because the choice between 7bit and base64 is made on the
    // bytes that will really be sent.
    const std::string text = crlf_lines(unicode::to_valid_utf8(body));
    const bool seven_bit = seven_bit_ok(text);
    std::string m;
    m.reserve(text.size() * 4 / 3 + 600);
    m += "Date: " + rfc5322_date(date_ms) + "\r\n";
    m += "From: " + format_mailbox(from) + "\r\n";
    m += "To: " + format_mailbox(to) + "\r\n";
    if (reply_to) m += "Reply-To: " + format_mailbox(*reply_to) + "\r\n";
    m += "Subject: " + encode_header_text(subject) + "\r\n";
    m += "Message-ID: <" + std::string(message_id) + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=utf-8\r\n";
    m += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "base64") + "\r\n\r\n";
    if (seven_bit) {
        m += text;
        if (!text.empty() && !text.ends_with("\r\n")) m += "\r\n";
    } else {
        const std::string b64 = crypto::base64(text);
        // MIME limits encoded lines to 76 characters: 100 characters of base64 become lines of 76
        // and 24.
        for (std::size_t i = 0; i < b64.size(); i += 76) m += b64.substr(i, 76) + "\r\n";
    }
    return m;
}

}  // namespace mail

// ---------------------------------------------------------------------------------------------
// Mailer

namespace {

void curl_init_once() {
    static std::once_flag once;
    // Global initialisation must not race with other uses of libcurl. Concurrent callers wait here
    // until the first one is done, and later calls cost next to nothing.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A value written as a quoted string: double quotes, backslash escapes for quotes, backslashes
// and control characters.
std::string quoted_value(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

std::string domain_of(std::string_view address) {
    const auto at = address.rfind('@');
    return at == std::string_view::npos ? std::string("localhost") : std::string(address.substr(at + 1));
}

// Reading position in a message that is being sent. The bytes are borrowed, so the message must
// stay alive and unchanged until the transfer ends.
struct Upload {
    std::string_view data;
    std::size_t pos = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    auto* up = static_cast<Upload*>(user);
    // Never more than libcurl's buffer takes or the message still has. At the end this is 0, which
    // libcurl reads as the end of the upload.
    const std::size_t n = std::min(size * nitems, up->data.size() - up->pos);
    std::memcpy(buffer, up->data.data() + up->pos, n);
    up->pos += n;
    return n;
}

}  // namespace

// Shared by the copies of a Mailer. The mutex serialises deliveries, as a curl handle must not be
// used by two threads at once, and guards changes to the CA file. The two mailboxes are written
// only in Mailer::smtp, before the state is shared, so send reads them without the lock.
struct Mailer::SmtpState {
    Mailbox from;
    std::optional<Mailbox> reply_to;
    SmtpTransport transport;
    // One handle, reused so that the relay connection stays open between deliveries.
    std::mutex m;
    CURL* handle = nullptr;

    ~SmtpState() {
        if (handle) curl_easy_cleanup(handle);
    }
};

// Shared by the copies of a Mailer, so a mail sent through one copy shows up in sent() of another.
struct Mailer::MemoryState {
    mutable std::mutex m;
    std::vector<OutMail> sent;
};

Mailer Mailer::from_config(const std::optional<SmtpConfig>& smtp) {
    // Without a table the default-made Mailer is returned; nothing is checked and libcurl is not
    // touched.
    if (!smtp) return Mailer{};
    std::string why;
    auto from = mail::parse_mailbox(smtp->from, &why);
    if (!from) throw MailerError("smtp.from " + quoted_value(smtp->from) + ": " + why);
    std::optional<Mailbox> reply_to;
    // A reply_to of nothing but white space counts as not set rather than as a bad address.
    if (smtp->reply_to && !unicode::trim_white_space(*smtp->reply_to).empty()) {
        reply_to = mail::parse_mailbox(*smtp->reply_to, &why);
        if (!reply_to) throw MailerError("smtp.reply_to " + quoted_value(*smtp->reply_to) + ": " + why);
    }
    SmtpTransport t;
    t.host = smtp->host;
    if (smtp->tls == "tls") {
        t.tls = SmtpTls::Implicit;
        t.port = 465;
    } else if (smtp->tls == "none") {
        t.tls = SmtpTls::None;
        t.port = 25;
    } else {
        // Any value other than "tls" and "none" ends up with STARTTLS, the mode on the submission
        // port.
        t.tls = SmtpTls::StartTls;
        t.port = 587;
    }
    // A configured port replaces the default of the mode but does not change the mode: "tls" with
    // port 2465 is still TLS from the first byte.
    if (smtp->port) t.port = *smtp->port;
    if (t.tls != SmtpTls::None) {
        // The TLS settings come from libcurl's own build; it must have a TLS backend.
        curl_init_once();
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info || !(info->features & CURL_VERSION_SSL)) throw MailerError("smtp: libcurl has no TLS support");
    }
    // Without a user name there is no login, and a password given alone is not used.
    if (smtp->username && !smtp->username->empty()) {
        t.username = smtp->username;
        t.password = smtp->password.value_or("");
    }
    t.timeout = std::chrono::seconds(20);
    return Mailer::smtp(std::move(*from), std::move(reply_to), std::move(t));
}

// Contacts no relay: the handle is made by the first send, so a wrong host or password shows only
// then.
Mailer Mailer::smtp(Mailbox from, std::optional<Mailbox> reply_to, SmtpTransport transport) {
    curl_init_once();
    Mailer m;
    m.kind_ = Kind::Smtp;
    m.smtp_ = std::make_shared<SmtpState>();
    m.smtp_->from = std::move(from);
    m.smtp_->reply_to = std::move(reply_to);
    m.smtp_->transport = std::move(transport);
    return m;
}

Mailer Mailer::memory() {
    Mailer m;
    m.kind_ = Kind::Memory;
    m.memory_ = std::make_shared<MemoryState>();
    return m;
}

// Returns a copy made under the lock, so the caller can read it while further mails are sent.
// Other kinds of mailer give an empty list.
std::vector<OutMail> Mailer::sent() const {
    if (!memory_) return {};
    std::lock_guard lock(memory_->m);
    return memory_->sent;
}

// Points into the shared state, so it is valid only while some copy of this Mailer lives.
const SmtpTransport* Mailer::transport() const { return smtp_ ? &smtp_->transport : nullptr; }

// Acts on the copies of this Mailer too, from the next send on, because each send sets its options
// anew. It waits for a delivery under way, which holds the same lock.
void Mailer::set_ca_file(std::string path) {
    if (!smtp_) return;
    std::lock_guard lock(smtp_->m);
    smtp_->transport.ca_file = std::move(path);
}

// Delivers one mail and blocks until the relay has answered or a time-out strikes. Returns none on
// success, otherwise a text describing the failure.
std::optional<std::string> Mailer::send(const OutMail& mail) const {
    switch (kind_) {
        case Kind::Disabled:
            return std::string("mail is disabled");
        case Kind::Memory: {
            std::lock_guard lock(memory_->m);
            memory_->sent.push_back(mail);
            return std::nullopt;
        }
        case Kind::Smtp:
            break;
    }
    SmtpState& s = *smtp_;
    std::string why;
    auto to = mail::parse_mailbox(mail.to, &why);
    // A bad recipient fails here, before the lock is taken or the relay contacted.
    if (!to) return "recipient: " + why;
    const std::string message =
        mail::build_message(s.from, *to, s.reply_to, mail.subject, mail.body, db::now_ms(),
                            crypto::uuid_v4() + "@" + domain_of(s.from.address));

    // Held until the function returns, whole transfer included. The message was built before, so
    // that work does not hold up other senders.
    std::lock_guard lock(s.m);
    const SmtpTransport& t = s.transport;
    if (!s.handle) {
        s.handle = curl_easy_init();
        if (!s.handle) return std::string("smtp: cannot create a client handle");
    } else {
        // Options go back to their defaults; the open connection stays in the handle's cache.
        curl_easy_reset(s.handle);
    }
    CURL* h = s.handle;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A colon in the host means an IPv6 address, which a URL needs in brackets: ::1 becomes [::1],
    // so that its colons are not mistaken for the one before the port.
    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    const std::string url =
        std::string(t.tls == SmtpTls::Implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(t.port);
    const std::string mail_from = "<" + s.from.address + ">";
    const std::string rcpt = "<" + to->address + ">";
    // libcurl keeps only the pointer to this list, so it is freed after the transfer and not
    // earlier.
    curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
    Upload upload{message, 0};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs, which would not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USE_SSL, t.tls == SmtpTls::None ? static_cast<long>(CURLUSESSL_NONE)
                                                                : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file->c_str());
    if (t.username && !t.username->empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, t.username->c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, t.password.c_str());
    }
    // These limits bound silence, not the total time: a long message that keeps moving is not cut
    // off.
    const long secs = static_cast<long>(t.timeout.count());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, secs);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
    // A transfer that moves nothing for the timeout is given up.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The known size lets libcurl announce it to a relay that supports this, which can then refuse
    // a too large mail before the body is sent.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);

    const CURLcode rc = curl_easy_perform(h);
    // Stays 0 when no reply from the relay was received.
    long reply = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    // The handle outlives this call, while the list is about to be freed and errbuf lives on this
    // stack. Both pointers are taken back so that the handle does not keep them.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(rcpts);
    if (rc == CURLE_OK) return std::nullopt;

    // The buffer holds the detailed text if libcurl wrote one; otherwise the general text for the
    // result code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Adds the relay's code only if the text lacks it: a text that already contains 550 stays as
    // it is.
    if (reply >= 400 && text.find(std::to_string(reply)) == std::string::npos)
        text += " (reply " + std::to_string(reply) + ")";
    // The password never leaves this function, not even inside a relay's echo.
    if (!t.password.empty()) {
        for (auto p = text.find(t.password); p != std::string::npos; p = text.find(t.password, p))
            text.replace(p, t.password.size(), "***");
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Wake-up signal

struct MailWake::State {
    std::mutex m;
    // A signal that found nobody waiting. It is a flag and not a count, so several such signals
    // lead to one wake-up.
    bool stored = false;
    // Set while a task waits. There is one slot, so only one task may wait at a time: a second
    // would displace the first one's timer.
    std::shared_ptr<asio::steady_timer> waiter;
};

MailWake::MailWake() : state_(std::make_shared<State>()) {}

void MailWake::signal() const {
    std::shared_ptr<asio::steady_timer> waiter;
    {
        std::lock_guard lock(state_->m);
        if (!state_->waiter) {
            state_->stored = true;
            return;
        }
        // Emptying the slot is itself the message: wait_until sees its timer gone and reports a
        // signal. A further signal before the next wait finds no waiter and is stored.
        waiter = std::move(state_->waiter);
        state_->waiter.reset();
    }
    // The timer belongs to the waiting task's executor; cancelling it there keeps it single-threaded.
    auto ex = waiter->get_executor();
    asio::post(ex, [waiter] { waiter->cancel(); });
}

// Returns true for a signal and false when the deadline passed. A deadline already in the past
// ends the wait at once, which gives the worker its first pass.
asio::awaitable<bool> MailWake::wait_until(std::chrono::steady_clock::time_point deadline) const {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    {
        std::lock_guard lock(state_->m);
        // A signal given before the wait is used up here without suspending. Check and
        // registration happen under one lock, so a signal between them cannot be lost.
        if (state_->stored) {
            state_->stored = false;
            co_return true;
        }
        state_->waiter = timer;
    }
    // Takes the timer back out however the wait ends, a task dropped with its loop at a stop
    // included: the timer must not outlive that loop in the shared state.
    struct Unhook {
        State& state;
        const std::shared_ptr<asio::steady_timer>& timer;
        ~Unhook() {
            std::lock_guard lock(state.m);
            // Removes only its own timer; after a signal the slot is already empty.
            if (state.waiter == timer) state.waiter.reset();
        }
    };
    // Keeps the state alive until unhook, declared after it and so destroyed before it, has run;
    // unhook holds only a reference.
    const std::shared_ptr<State> held = state_;
    const Unhook unhook{*held, timer};
    // Receives the error of a cancelled timer, which would otherwise be thrown out of the wait.
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The slot decides, not ec: a signal that takes the timer just as it expires still counts.
    // This lock is declared after unhook and so released before unhook's destructor takes the same
    // mutex, which is not recursive.
    std::lock_guard lock(state_->m);
    // A signal took the timer out (and cancelled it); otherwise the deadline passed.
    co_return state_->waiter != timer;
}

// ---------------------------------------------------------------------------------------------
// Outbox

namespace mail {

namespace {

// A due row copied out of the database, so that no transaction is open during delivery. `attempts`
// is the count at selection and later serves to detect a row that has changed since.
struct DueRow {
    std::int64_t id = 0;
    OutMail mail;
    std::int64_t attempts = 0;
};

std::shared_ptr<spdlog::logger> logger() { return log::get("zd_revev::mail"); }

}  // namespace

// Writes the mail in the caller's transaction, so it is queued only if the change it reports
// commits. Returns false without writing a row when mail is disabled.
bool enqueue(Tx& tx, const AppState& state, std::string_view kind, std::optional<std::string_view> user_id,
             OutMail mail) {
    if (state.mailer.disabled()) return false;
    const std::int64_t now = db::now_ms();
    // The time is bound once and used for both created_at and next_at, which makes the mail due at
    // once.
    tx.exec(
        "INSERT INTO mail_outbox (kind, user_id, to_addr, subject, body_text, created_at, next_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        Params{kind, user_id, std::move(mail.to), std::move(mail.subject), std::move(mail.body), now});
    // The worker's selection queues behind this transaction on the one connection, so it sees
    // the row exactly when it committed.
    state.mail_wake.signal();
    return true;
}

namespace {

// The worker needs the rows selected to notice a full batch; flush reports the mails delivered.
struct PassResult {
    std::size_t selected = 0;
    std::int64_t delivered = 0;
};

// Handles one batch of due mails, one after the other. A failed delivery is recorded and the loop
// goes on, while a database error ends the pass and leaves the remaining rows for a later one.
asio::awaitable<PassResult> pass(const AppState& state, const Clock& clock) {
    if (state.mailer.disabled()) co_return PassResult{};
    const std::int64_t now = clock();
    // Rows that used up their attempts are no longer selected and stay until prune. The worker
    // compares the number of rows with kBatch, so the limit here and that constant have to agree.
    auto select = [now](Tx& tx) {
        return tx.rows(
            "SELECT id, to_addr, subject, body_text, attempts FROM mail_outbox "
            "WHERE sent_at IS NULL AND next_at <= ?1 AND attempts < ?2 ORDER BY id LIMIT 50",
            Params{now, kMaxAttempts}, [](const Row& r) {
                return DueRow{r.i64(0), OutMail{r.text(1), r.text(2), r.text(3)}, r.i64(4)};
            });
    };
    Db db = state.db;
    std::vector<DueRow> due = co_await db.run(std::move(select));

    PassResult out;
    out.selected = due.size();
    for (DueRow& row : due) {
        const std::int64_t id = row.id;
        const std::int64_t before = row.attempts;
        const std::int64_t delay = retry_delay_ms(before);
        // The attempt is on record before the relay hears of the mail: a stop during delivery
        // leaves a counted attempt that is retried after its delay (at least once, never lost).
        auto mark = [id, before, delay, clock](Tx& tx) {
            // The condition on attempts makes this a claim: if two passes selected a row at 0, the
            // first raises it to 1 and the second changes nothing.
            return tx.exec(
                "UPDATE mail_outbox SET attempts = attempts + 1, next_at = ?1, last_error = ?2 "
                "WHERE id = ?3 AND sent_at IS NULL AND attempts = ?4",
                Params{clock() + delay, kOutcomeUnknown, id, before});
        };
        // No row changed: the mail was sent, claimed or removed since the selection, so it is not
        // delivered here.
        if (co_await db.run_small(std::move(mark)) == 0) continue;

        // Holds its own mailer and mail, since it runs on another thread and must not depend on
        // this frame. The row's mail is moved out, so only the values copied above are used
        // afterwards.
        auto sending = [mailer = state.mailer, mail = std::move(row.mail)] { return mailer.send(mail); };
        std::optional<std::string> failure = co_await run_blocking(std::move(sending));
        if (failure) {
            logger()->warn("mail delivery failed mail_id={} attempts={} error={}", id, before + 1, *failure);
        }
        auto record = [id, delay, clock, failure](Tx& tx) {
            // The clock is read again because the delivery took time: the delay runs from the end
            // of the attempt. The attempt itself was already counted by mark.
            const std::int64_t t = clock();
            if (!failure) {
                // sent_at takes the row out of later selections, and the provisional
                // kOutcomeUnknown is cleared.
                tx.exec("UPDATE mail_outbox SET sent_at = ?1, last_error = NULL WHERE id = ?2", Params{t, id});
            } else {
                tx.exec("UPDATE mail_outbox SET next_at = ?1, last_error = ?2 WHERE id = ?3",
                        Params{t + delay, *failure, id});
            }
        };
        // If this write fails after a successful delivery, the row still looks unsent and the mail
        // may go out again.
        co_await db.run_small(std::move(record));
        if (!failure) ++out.delivered;
    }
    co_return out;
}

}  // namespace

// Runs a single pass, so one call handles at most one batch, and returns how many mails were
// delivered.
asio::awaitable<std::int64_t> flush(const AppState& state, const Clock& clock) {
    const PassResult r = co_await pass(state, clock);
    co_return r.delivered;
}

asio::awaitable<std::int64_t> flush(const AppState& state) {
    // The other overload takes the clock by reference, so it lives in this frame until the pass
    // has ended.
    Clock clock = db::now_ms;
    co_return co_await flush(state, clock);
}

// Deletes old mails that are finished, either sent or out of attempts. A mail still waiting for a
// retry is kept whatever its age, which is counted from created_at.
asio::awaitable<void> prune(const AppState& state, std::int64_t now_ms) {
    const std::int64_t cutoff = now_ms - kRetentionMs;
    auto work = [cutoff](Tx& tx) {
        tx.exec("DELETE FROM mail_outbox WHERE (sent_at IS NOT NULL OR attempts >= ?1) AND created_at < ?2",
                Params{kMaxAttempts, cutoff});
    };
    Db db = state.db;
    co_await db.run(std::move(work));
}

// Runs until its event loop is stopped. The state is taken by value, so the task owns its copy
// however long the caller's lives.
asio::awaitable<void> worker(AppState state) {
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        // A signal leaves next_tick alone, so frequent mails do not push the regular passes back;
        // those pick up the retries that have become due.
        const bool woken = co_await state.mail_wake.wait_until(next_tick);
        // Missed ticks are not skipped: a pass that outlasted periods is followed by one per tick.
        if (!woken) next_tick += kWorkerPeriod;
        // An exception that left this loop would end the task and with it all further delivery, so
        // errors are logged and the next round goes on.
        try {
            const Clock clock = db::now_ms;
            const PassResult r = co_await pass(state, clock);
            // A full batch may have left due rows behind: the next pass follows at once instead of
            // waiting up to a period, so a backlog drains at the relay's pace.
            if (r.selected == static_cast<std::size_t>(kBatch)) state.mail_wake.signal();
        } catch (const ApiError& e) {
            e.log_if_internal();
            logger()->warn("mail worker error={}", e.message());
        } catch (const std::exception&) {
            logger()->warn("mail worker error=internal error");
        }
        // Separate from the pass, so that old rows are removed even when the pass failed.
        try {
            co_await prune(state, db::now_ms());
        } catch (...) {
            // The next pass prunes again.
        }
    }
}

}  // namespace mail

// ---------------------------------------------------------------------------------------------
// Background thread

namespace {
// How long a stop waits for a database or SMTP call of the workers still under way. Not for a
// relay that does not answer, which holds a delivery for its time-outs of 20 seconds: the stop
// leaves that delivery (its attempt is on record, and it is tried again after the next start),
// and the database is closed at the end of the stop whoever still holds it.
constexpr auto kSettle = std::chrono::seconds(1);
}  // namespace

// Lives on the heap so that the destructor can leave it behind whole. Its own database handle lets
// the destructor ask for calls still running.
struct MailBackground::Inner {
    explicit Inner(Db d) : db(std::move(d)) {}
    Db db;
    asio::io_context ioc{1};
    // Keeps run() from returning while neither worker has anything pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread;
};

MailBackground::MailBackground(const AppState& state) : inner_(std::make_unique<Inner>(state.db)) {
    // The tasks are only queued here; they start running with the thread below.
    asio::co_spawn(inner_->ioc, mail::worker(state), asio::detached);
    asio::co_spawn(inner_->ioc, notify::digest_worker(state), asio::detached);
    inner_->thread = std::thread([ioc = &inner_->ioc] {
        for (;;) {
            try {
                ioc->run();
                // With the guard in place, run() returns only after stop(). After an exception it
                // can be called again without a restart, and the remaining tasks carry on.
                return;
            } catch (const std::exception& e) {
                log::get("zd_revev::mail")->error("mail task failed: {}", e.what());
            }
        }
    });
}

MailBackground::~MailBackground() {
    inner_->ioc.stop();
    // After the join the tasks no longer run, so they start no further calls and the wait below
    // concerns only work already under way.
    if (inner_->thread.joinable()) inner_->thread.join();
    // A database or SMTP call still running hands its completion to this loop when it ends. Once
    // none is under way the loop is freed, and with it the workers' tasks and their copies of the
    // state (the database handle among them); one that outlasts the wait leaves the loop in place
    // for the end of the process rather than freed under it.
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    while (blocking_in_flight() > 0 || inner_->db.units_in_flight() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log::get("zd_revev::mail")->warn("mail worker: work still under way after {} s is left running",
                                             std::chrono::duration_cast<std::chrono::seconds>(kSettle).count());
            (void)inner_.release();
            return;
        }
        // A short poll: the stop goes on within about 2 ms of the last call's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace zd
