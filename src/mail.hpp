// Outgoing mail: the outbox every mail goes through, its delivery worker, the mailer that talks
// to the SMTP relay, the address rule of the account flows and the mail texts.
//
// Callers queue an OutMail with mail::enqueue inside their own transaction; one background task
// delivers due rows one after another, retrying failures with a growing delay, and prunes
// finished rows after 30 days. No request handler ever waits for the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db.hpp"

namespace zd {

struct AppState;
struct Config;
struct SmtpConfig;

// One message to send: the recipient as the caller holds it (parsed only when sent), the subject
// and the whole plain-text UTF-8 body with "\n" line ends.
struct OutMail {
    std::string to;
    std::string subject;
    std::string body;

    bool operator==(const OutMail&) const = default;
};

// A parsed mailbox: optional display name (decoded text) and the address (local@domain).
struct Mailbox {
    std::optional<std::string> name;
    std::string address;
};

// How the transport reaches the relay.
enum class SmtpTls { Implicit, StartTls, None };

struct SmtpTransport {
    std::string host;
    std::uint16_t port = 0;
    SmtpTls tls = SmtpTls::StartTls;
    // Authentication happens only with a non-empty user name.
    std::optional<std::string> username;
    std::string password;
    std::chrono::seconds timeout{20};
    // Trusted roots for the relay's certificate; none: the system's.
    std::optional<std::string> ca_file;
};

// Start-up refused the [smtp] table; what() is the text printed after "zd-cloud: " (it never
// carries the password).
class MailerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's handle on outgoing mail. Copies share the same transport or list.
class Mailer {
public:
    enum class Kind { Disabled, Smtp, Memory };

    // Disabled.
    Mailer() = default;
    // None: Disabled. Otherwise parses the sender and reply-to and prepares the transport
    // (no connection is opened). Throws MailerError with "smtp.from …", "smtp.reply_to …" or
    // "smtp: …".
    static Mailer from_config(const std::optional<SmtpConfig>& smtp);
    static Mailer smtp(Mailbox from, std::optional<Mailbox> reply_to, SmtpTransport transport);
    // Every send appends to a shared list; no configuration selects it.
    static Mailer memory();

    Kind kind() const noexcept { return kind_; }
    bool disabled() const noexcept { return kind_ == Kind::Disabled; }

    // Delivers one mail and blocks until the relay answered (at most the transport timeout per
    // network operation). None on success, else the failure text (never containing the password).
    std::optional<std::string> send(const OutMail& mail) const;

    // Memory: the mails sent so far. Empty for the other kinds.
    std::vector<OutMail> sent() const;
    // Smtp: the transport settings (tests, diagnostics); null for the other kinds.
    const SmtpTransport* transport() const;
    // Smtp: changes the trusted roots of this mailer and its copies (tests with their own CA).
    void set_ca_file(std::string path);

private:
    struct SmtpState;
    struct MemoryState;
    Kind kind_ = Kind::Disabled;
    std::shared_ptr<SmtpState> smtp_;
    std::shared_ptr<MemoryState> memory_;
};

// The wake-up signal of the mail worker, shared by every copy of the state. A signal given
// while the worker waits wakes it; signals given while it is busy are kept as one.
class MailWake {
public:
    MailWake();
    void signal() const;
    // Waits until the deadline passes or a signal arrives; true when woken by a signal. Must be
    // awaited from one task on a single-threaded executor.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace mail {

// Wall-clock milliseconds; db::now_ms in the server, a fake in tests.
using Clock = std::function<std::int64_t()>;

inline constexpr std::int64_t kMaxAttempts = 8;
inline constexpr std::int64_t kBatch = 50;
inline constexpr std::chrono::seconds kWorkerPeriod{30};
inline constexpr std::int64_t kRetentionMs = 2592000000;  // 30 days
// last_error of a row whose attempt began but whose outcome was never recorded (the process
// stopped during delivery). Such a row is tried again after its retry delay.
inline constexpr std::string_view kOutcomeUnknown = "delivery outcome unknown (interrupted)";

// RFC 5322 mailbox: an address, or a display name followed by the address in angle brackets.
// None with `error` set when the text does not parse.
std::optional<Mailbox> parse_mailbox(std::string_view text, std::string* error = nullptr);
// The address rule of every account flow (looks at the trimmed text; keeps the case).
bool valid_email(std::string_view text);

// Delay before the next attempt after a failure, given the attempts made before it:
// min(2^min(a, 6), 60) minutes; a negative count counts as 0.
std::int64_t retry_delay_ms(std::int64_t attempts_before);

// Header value for free text: unchanged when plain printable ASCII, else RFC 2047 encoded words
// (UTF-8, base64) folded with CRLF SP, so that a header line stays within 76 characters.
std::string encode_header_text(std::string_view text);
// "name <address>" with the display name quoted or encoded as needed, or the bare address.
std::string format_mailbox(const Mailbox& box);
// The whole message as sent: CRLF line ends, Date, Message-ID, MIME headers for UTF-8 plain
// text; the body in 7bit when it is short-lined ASCII, else in base64.
std::string build_message(const Mailbox& from, const Mailbox& to, const std::optional<Mailbox>& reply_to,
                          std::string_view subject, std::string_view body, std::int64_t date_ms,
                          std::string_view message_id);

// Queues the mail inside the caller's transaction and wakes the worker; false (nothing stored)
// while mail is disabled.
bool enqueue(Tx& tx, const AppState& state, std::string_view kind, std::optional<std::string_view> user_id,
             OutMail mail);

// One delivery pass over at most 50 due rows, in id order; the number delivered. Each attempt is
// recorded before the relay is contacted and its outcome after, so a stop in between leaves a row
// that is tried again (at least once, never lost). Throws the first database failure.
boost::asio::awaitable<std::int64_t> flush(const AppState& state, const Clock& clock);
boost::asio::awaitable<std::int64_t> flush(const AppState& state);
// Deletes sent and dead rows queued more than 30 days before now.
boost::asio::awaitable<void> prune(const AppState& state, std::int64_t now_ms);

// The delivery task: a pass at once, then every 30 seconds and on every wake-up; a pass that
// found a full batch is followed by the next one at once. Never returns.
boost::asio::awaitable<void> worker(AppState state);

// Mail texts (English, or Czech with `cs`). The footer is shared by every mail.
std::string footer(const Config& config, bool cs);
OutMail verify_mail(const Config& config, std::string to, std::string_view username, std::string_view link, bool cs);
OutMail reset_mail(const Config& config, std::string to, std::string_view username, std::string_view link, bool cs);
OutMail invite_mail(const Config& config, std::string to, std::string_view link, std::string_view note);

}  // namespace mail

// The mail and digest workers on a thread of their own; started only when mail is enabled,
// stopped (with the thread joined) on destruction.
class MailBackground {
public:
    explicit MailBackground(const AppState& state);
    ~MailBackground();
    MailBackground(const MailBackground&) = delete;
    MailBackground& operator=(const MailBackground&) = delete;

private:
    struct Inner;
    std::unique_ptr<Inner> inner_;
};

}  // namespace zd
