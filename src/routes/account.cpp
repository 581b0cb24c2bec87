/*
 * Lets users verify an email address, reset a forgotten password, change their address and mail
 * settings, and lets administrators create, list and revoke invites. The request handlers near the
 * end read and check the input, then hand a lambda to the database, where a function on one Tx
 * does the reads, checks and writes. Read-only lambdas go to db.run, writing ones to db.run_small.
 * Verify, reset and invite links all rest on one-time tokens from the tokens module, and a token
 * is consumed in the same Tx as the change it allows. Failures leave as a thrown ApiError. The
 * last part describes the endpoints for the OpenAPI document.
 */
#include "routes/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../auth.hpp"
#include "audit.hpp"
#include "error_body.hpp"
#include "community/text.hpp"
#include "log.hpp"
#include "routes/auth.hpp"
#include "routes/caller.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "mail.hpp"
#include "error.hpp"
#include "tokens.hpp"
#include "unicode.hpp"

namespace zd::routes::account {

namespace {

constexpr std::int64_t kVerifyTtlMs = 172800000;  // 48 hours
// Verification mails a user may ask for within an hour, and the wait after that.
constexpr std::int64_t kVerifyPerHour = 5;
// Handed out as a fixed 900 seconds (15 minutes); it is not worked out from when the oldest
// counted mail leaves the window.
constexpr std::uint64_t kVerifyRetryS = 900;
constexpr std::int64_t kResetTtlMs = 3600000;  // 1 hour
// 168 hours is 7 days and the 2160 below is 90 days. Both limits are also written out in the
// InviteReq schema text, and the upper one in the error text of create_invite_tx, so change them
// together.
constexpr std::int64_t kInviteDefaultHours = 168;
constexpr std::int64_t kInviteMaxHours = 2160;
constexpr std::size_t kInviteNoteMax = 500;
// The fourth request within the window is dropped silently, because reset_request_tx compares with
// >= before it issues a token.
constexpr std::int64_t kResetPerHour = 3;
// Logins this long or longer are not looked up.
constexpr std::size_t kLoginMaxBytes = 255;

// Same length, ASCII letters compared without case, every other byte exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    // Must come first: the loop indexes b with positions of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds by arithmetic, independent of the process locale: 'A' is 65 and becomes 97, which
        // is 'a'. Bytes of multi-byte UTF-8 characters fall outside A to Z and pass through
        // unchanged.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using http::Ctx;
using http::Response;

}  // namespace

// Trims and validates but keeps the letter case as typed. Stored addresses may therefore differ in
// case, which is why lookups use lower() in SQL and comparisons here use ascii_iequal.
std::string normalize_email(std::string_view text) {
    const std::string_view trimmed = unicode::trim_white_space(text);
    if (!mail::valid_email(trimmed)) throw ApiError::bad("invalid email");
    return std::string(trimmed);
}

// The outer optional is empty when the user has no settings row, the inner one when the column is
// NULL. Both cases, like a value other than "cs", mean English mails.
bool user_locale_cs(Tx& tx, std::string_view user_id) {
    auto locale = tx.row("SELECT locale FROM user_settings WHERE user_id = ?1", Params{user_id},
                         [](const Row& r) { return r.opt_text(0); });
    return locale && *locale && **locale == "cs";
}

// Issues a Verify token bound to the account's current address and queues the mail with its link,
// both on the caller's Tx. False means no mail was queued, for instance because the account has no
// address. There is no rate limit in here: callers check tokens::recent_count first.
bool send_verification(Tx& tx, const AppState& state, std::string_view user_id) {
    // Without SMTP the server sends no mail at all: nothing is read or issued.
    if (state.mailer.disabled()) return false;
    struct Account {
        std::string username;
        std::optional<std::string> email;
    };
    auto account = tx.row("SELECT username, email FROM users WHERE id = ?1", Params{user_id},
                          [](const Row& r) { return Account{r.text(0), r.opt_text(1)}; });
    if (!account) throw ApiError::not_found();
    if (!account->email) return false;
    tokens::NewToken nt;
    nt.kind = tokens::TokenKind::Verify;
    nt.user_id = user_id;
    // Storing the address with the token lets verify_tx notice that the account has moved to
    // another address since the mail was sent.
    nt.email = *account->email;
    nt.created_by = user_id;
    nt.ttl_ms = kVerifyTtlMs;
    const tokens::IssuedToken issued = tokens::issue(tx, nt);
    const bool cs = user_locale_cs(tx, user_id);
    const std::string link = tokens::link(*state.config, tokens::TokenKind::Verify, issued.token);
    OutMail m = mail::verify_mail(*state.config, *account->email, account->username, link, cs);
    return mail::enqueue(tx, state, "verify", user_id, std::move(m));
}

// Only a verified address of another, undeleted account counts as in use. Several accounts may
// thus hold the same unverified address, and the first to verify it keeps the others from doing
// so. Excluding the user's own id lets somebody confirm or resubmit their own address.
bool email_in_use(Tx& tx, std::string_view email, std::string_view user_id) {
    return tx.row("SELECT 1 FROM users WHERE lower(email) = lower(?1) AND email_verified_at IS NOT NULL "
                  "AND id <> ?2 AND deleted_at IS NULL",
                  Params{email, user_id}, [](const Row&) { return true; })
        .has_value();
}

// The throwing form of email_in_use, run both when an address is set and when it is verified,
// since another account may have verified it in between.
void email_taken(Tx& tx, std::string_view email, std::string_view user_id) {
    if (email_in_use(tx, email, user_id)) throw ApiError::conflict("this email belongs to another account");
}

// ---- records ----

void to_json(nlohmann::ordered_json& j, const SentResp& r) { j = nlohmann::ordered_json{{"sent", r.sent}}; }
void to_json(nlohmann::ordered_json& j, const VerifiedResp& r) {
    j = nlohmann::ordered_json{{"username", r.username}, {"email", r.email}};
}
// Absent values are written as explicit nulls rather than left out, so clients see the same four
// keys for every kind of token.
void to_json(nlohmann::ordered_json& j, const TokenInfo& t) {
    j = nlohmann::ordered_json::object();
    j["kind"] = t.kind;
    j["username"] = t.username ? nlohmann::ordered_json(*t.username) : nlohmann::ordered_json(nullptr);
    j["email"] = t.email ? nlohmann::ordered_json(*t.email) : nlohmann::ordered_json(nullptr);
    j["expires_at"] = t.expires_at;
}
void to_json(nlohmann::ordered_json& j, const Settings& s) {
    j = nlohmann::ordered_json{{"email_digest", s.email_digest}, {"locale", s.locale}};
}

void SentResp::schemas(openapi::SchemaList& out) {
    out.emplace_back("SentResp", openapi::object().req(
                                     "sent", openapi::boolean().desc(
                                                 "`false` when the server has no SMTP: ask an administrator for a link.")));
}
void TokenReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("TokenReq", openapi::object().req("token", openapi::str()));
}
void VerifiedResp::schemas(openapi::SchemaList& out) {
    out.emplace_back("VerifiedResp", openapi::object().req("username", openapi::str()).req("email", openapi::str()));
}
void TokenInfo::schemas(openapi::SchemaList& out) {
    out.emplace_back("TokenInfo", openapi::object()
                                      .req("kind", openapi::str().desc("`verify`, `reset` or `invite`."))
                                      .opt("username", openapi::str_or_null())
                                      .opt("email", openapi::str_or_null())
                                      .req("expires_at", openapi::int64()));
}
void ResetRequestReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("ResetRequestReq",
                     openapi::object().req("login", openapi::str().desc("Username or (verified) email address.")));
}
void AcceptedResp::schemas(openapi::SchemaList& out) {
    out.emplace_back("AcceptedResp", openapi::object().req("accepted", openapi::boolean()));
}
void ResetReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("ResetReq", openapi::object().req("token", openapi::str()).req("new_password", openapi::str()));
}
void EmailReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("EmailReq", openapi::object().req("email", openapi::str()).req("password", openapi::str()));
}
// Carries neither the token nor the link. Those appear only in InviteResp, so the list of invites
// cannot be used to read a link again.
void to_json(nlohmann::ordered_json& j, const Invite& i) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    j = nlohmann::ordered_json::object();
    j["id"] = i.id;
    j["email"] = opt(i.email);
    j["team_id"] = opt(i.team_id);
    j["role"] = opt(i.role);
    j["note"] = i.note;
    j["created_at"] = i.created_at;
    j["expires_at"] = i.expires_at;
    j["used_at"] = opt(i.used_at);
    j["used_by"] = opt(i.used_by);
}
void to_json(nlohmann::ordered_json& j, const InviteResp& r) {
    j = nlohmann::ordered_json::object();
    j["invite"] = nlohmann::ordered_json(r.invite);
    j["url"] = r.url;
    j["token"] = r.token;
}
void Invite::schemas(openapi::SchemaList& out) {
    out.emplace_back("Invite", openapi::object()
                                   .req("id", openapi::str())
                                   .opt("email", openapi::str_or_null())
                                   .opt("team_id", openapi::str_or_null())
                                   .opt("role", openapi::str_or_null())
                                   .req("note", openapi::str())
                                   .req("created_at", openapi::int64())
                                   .req("expires_at", openapi::int64())
                                   .opt("used_at", openapi::int64_or_null())
                                   .opt("used_by", openapi::str_or_null()));
}
void InviteReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("InviteReq",
                     openapi::object()
                         .opt("email", openapi::str_or_null())
                         .opt("team_id", openapi::str_or_null())
                         .opt("role", openapi::nullable_ref("Role"))
                         .opt("expires_in_h",
                              openapi::int64_or_null().desc("Validity, 1 hour … 90 days (default 7 days)."))
                         .opt("note", openapi::str()));
    // The role property above refers to "Role" by name, so its schema has to be supplied along
    // with this one.
    out.emplace_back("Role", teams::role_schema());
}
void InviteResp::schemas(openapi::SchemaList& out) {
    out.emplace_back("InviteResp", openapi::object()
                                       .req("invite", openapi::ref("Invite"))
                                       .req("url", openapi::str())
                                       .req("token", openapi::str()));
    // Brings in the schema that the "invite" reference above points to.
    Invite::schemas(out);
}
void Settings::schemas(openapi::SchemaList& out) {
    out.emplace_back("Settings", openapi::object()
                                     .req("email_digest", openapi::str().desc("`off`, `hourly` or `daily`."))
                                     .req("locale", openapi::str().desc("`en` or `cs` (emails).")));
}

// ---- transactions ----

Settings load_settings(Tx& tx, std::string_view user_id) {
    // Users get a row only once they save settings through put_settings. Until then the defaults
    // below apply: a daily digest, in English.
    auto row = tx.row("SELECT email_digest, locale FROM user_settings WHERE user_id = ?1", Params{user_id},
                      [](const Row& r) { return Settings{r.text(0), r.text(1)}; });
    return row ? std::move(*row) : Settings{"daily", "en"};
}

// Marks the account's address as verified if the token still fits it. The token is consumed first,
// then its stored address is compared with the current one and checked against other accounts. A
// missing or deleted account gives the same "expired" error as an outdated address, so the answer
// does not tell them apart.
VerifiedResp verify_tx(Tx& tx, std::string_view token, std::string_view ip) {
    const tokens::TokenRow t = tokens::consume(tx, token, tokens::TokenKind::Verify, std::nullopt);
    // Both optionals are dereferenced below, so a token without a user or an address must stop
    // here.
    if (!t.user_id || !t.email) throw ApiError::expired();
    struct Account {
        std::string username;
        std::optional<std::string> email;
    };
    auto account = tx.row("SELECT username, email FROM users WHERE id = ?1 AND deleted_at IS NULL", Params{*t.user_id},
                          [](const Row& r) { return Account{r.text(0), r.opt_text(1)}; });
    // A token mailed to an address the account no longer has verifies nothing.
    if (!account || !account->email || !ascii_iequal(*t.email, *account->email)) throw ApiError::expired();
    // Checked again at this point because a rival account may have verified the same address after
    // this mail went out. Without it two accounts could both hold the address as verified, and a
    // login by email would be ambiguous.
    email_taken(tx, *account->email, *t.user_id);
    tx.exec("UPDATE users SET email_verified_at = ?1 WHERE id = ?2", Params{db::now_ms(), *t.user_id});
    audit::AuditEvent ev;
    ev.user_id = *t.user_id;
    ev.action = "auth.email_verified";
    ev.ip = ip;
    audit::log(tx, ev);
    return VerifiedResp{std::move(account->username), std::move(*account->email)};
}

// The order of checks decides the answer: unknown user, no address, already verified, no SMTP,
// then the rate limit. A server without SMTP therefore reports sent=false and does not reach the
// limit.
SentResp verify_request_tx(Tx& tx, const AppState& state, std::string_view user_id) {
    struct Address {
        std::optional<std::string> email;
        bool verified = false;
    };
    auto row = tx.row("SELECT email, email_verified_at FROM users WHERE id = ?1", Params{user_id},
                      [](const Row& r) { return Address{r.opt_text(0), !r.is_null(1)}; });
    if (!row) throw ApiError::unauthorized();
    if (!row->email) throw ApiError::bad("add an email address first");
    if (row->verified) throw ApiError::conflict("the email is already verified");
    if (state.mailer.disabled()) return SentResp{false};
    // With five tokens already counted the next request is refused. Mails triggered by
    // change_email_tx use the same token kind and so draw on the same allowance.
    if (tokens::recent_count(tx, user_id, tokens::TokenKind::Verify) >= kVerifyPerHour)
        throw ApiError::rate_limited(kVerifyRetryS);
    return SentResp{send_verification(tx, state, user_id)};
}

// Describes a token for display before it is used, going through tokens::peek rather than consume.
// The username stays null when the token names no user, as with the invites made by
// create_invite_tx, or when that user's row is gone.
TokenInfo token_info_tx(Tx& tx, std::string_view token) {
    auto t = tokens::peek(tx, token);
    if (!t) throw ApiError::not_found();
    std::optional<std::string> username;
    if (t->user_id) {
        username = tx.row("SELECT username FROM users WHERE id = ?1", Params{*t->user_id},
                          [](const Row& r) { return r.text(0); });
    }
    return TokenInfo{std::string(tokens::kind_text(t->kind)), std::move(username), t->email, t->expires_at};
}

// Queues a reset mail for a username or verified address. An unknown login and an exhausted limit
// both return without an error, so neither is visible to the caller. The mail goes to the address
// on record, not to the text that was typed in.
void reset_request_tx(Tx& tx, const AppState& state, std::string_view login, std::string_view ip) {
    struct Account {
        std::string id, username, email;
    };
    // The parentheses around the OR matter: AND binds tighter, so without them a match by username
    // would skip the disabled, deleted and verified conditions. Even a login by username needs a
    // verified address, as that is where the link is sent. The input is lowered but the username
    // column is not, so "Alice" finds the stored name "alice".
    auto account = tx.row(
        "SELECT id, username, email FROM users WHERE (username = lower(?1) OR (lower(email) = lower(?1) AND "
        "email_verified_at IS NOT NULL)) AND disabled = 0 AND deleted_at IS NULL AND email IS NOT NULL AND "
        "email_verified_at IS NOT NULL LIMIT 1",
        Params{login}, [](const Row& r) { return Account{r.text(0), r.text(1), r.text(2)}; });
    if (!account) return;
    if (tokens::recent_count(tx, account->id, tokens::TokenKind::Reset) >= kResetPerHour) return;
    // created_by is left unset, unlike for verification tokens, because whoever asks for a reset
    // is not logged in.
    tokens::NewToken nt;
    nt.kind = tokens::TokenKind::Reset;
    nt.user_id = account->id;
    nt.email = account->email;
    nt.ttl_ms = kResetTtlMs;
    const tokens::IssuedToken issued = tokens::issue(tx, nt);
    const bool cs = user_locale_cs(tx, account->id);
    const std::string link = tokens::link(*state.config, tokens::TokenKind::Reset, issued.token);
    OutMail m = mail::reset_mail(*state.config, account->email, account->username, link, cs);
    (void)mail::enqueue(tx, state, "reset", account->id, std::move(m));
    audit::AuditEvent ev;
    ev.user_id = account->id;
    ev.action = "auth.reset_request";
    ev.ip = ip;
    audit::log(tx, ev);
}

// Takes a finished hash, never the plain password, and returns the username of the account it
// changed. An account that was disabled or deleted after the link was sent gets the same error as
// a token that names no user.
std::string reset_tx(Tx& tx, std::string_view token, std::string_view pw_hash, std::string_view ip) {
    const tokens::TokenRow t = tokens::consume(tx, token, tokens::TokenKind::Reset, std::nullopt);
    if (!t.user_id) throw ApiError::expired();
    auto username = tx.row("SELECT username FROM users WHERE id = ?1 AND disabled = 0 AND deleted_at IS NULL",
                           Params{*t.user_id}, [](const Row& r) { return r.text(0); });
    if (!username) throw ApiError::expired();
    tx.exec("UPDATE users SET pw_hash = ?1 WHERE id = ?2", Params{pw_hash, *t.user_id});
    // Ends every session of the user, on all devices, so that whoever was logged in with the old
    // password has to log in again.
    tx.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?1", Params{*t.user_id});
    audit::AuditEvent ev;
    ev.user_id = *t.user_id;
    ev.action = "auth.password_reset";
    ev.ip = ip;
    audit::log(tx, ev);
    return std::move(*username);
}

// Sets a new address, which starts out unverified, and returns the user as stored afterwards. The
// caller must have checked the password and normalized the address already; neither is done here.
zd::User change_email_tx(Tx& tx, const AppState& state, std::string_view email, std::string_view user_id,
                         std::string_view ip) {
    email_taken(tx, email, user_id);
    auto current = tx.row("SELECT email FROM users WHERE id = ?1", Params{user_id},
                          [](const Row& r) { return r.opt_text(0); });
    // An address that differs only in ASCII case counts as unchanged. In that case nothing is
    // written, so the stored spelling and its verification both stay, and no mail or audit entry
    // follows.
    const bool unchanged = current && *current && ascii_iequal(**current, email);
    if (!unchanged) {
        // Address and verification time change in one statement, so the old confirmation cannot
        // carry over to the new address. Verification links mailed earlier need no cleanup here,
        // because verify_tx compares the token's address with the current one.
        tx.exec("UPDATE users SET email = ?1, email_verified_at = NULL WHERE id = ?2", Params{email, user_id});
        // A reset link mailed to the old address must not outlive the change.
        tx.exec("UPDATE email_tokens SET used_at = ?1, used_by = 'superseded' WHERE user_id = ?2 AND kind = 'reset' "
                "AND used_at IS NULL",
                Params{db::now_ms(), user_id});
        audit::AuditEvent ev;
        ev.user_id = user_id;
        ev.action = "auth.email";
        ev.ip = ip;
        audit::log(tx, ev);
        // The address changes in any case; the mail only within the hourly limit of verification
        // mails, so repeated changes cannot flood somebody else's mailbox.
        if (state.mailer.disabled() ||
            tokens::recent_count(tx, user_id, tokens::TokenKind::Verify) < kVerifyPerHour)
            (void)send_verification(tx, state, user_id);
    }
    // Read after the update so that the answer shows the new address and its cleared verification.
    auto user = zd::auth::load_user(tx, user_id);
    if (!user) throw ApiError::unauthorized();
    return std::move(*user);
}

// Takes the row by value so its strings can be moved out. The values are matched to the fields of
// Invite by position, so their order has to follow the struct's declaration; swapping two fields
// of the same type would still compile.
Invite invite_of(tokens::TokenRow row) {
    return Invite{std::move(row.id),         std::move(row.email), std::move(row.team_id),
                  std::move(row.role),       std::move(row.note),  row.created_at,
                  row.expires_at,            row.used_at,          std::move(row.used_by)};
}

// Validates the request, issues the token, queues the mail if there is an address, writes the
// audit entry and reads the row back for the answer. The token text leaves through the returned
// InviteResp and the mailed link; the audit entry gets only the token's id.
InviteResp create_invite_tx(Tx& tx, const AppState& state, const InviteReq& req,
                            std::optional<std::string_view> inviter, std::string_view ip) {
    std::optional<std::string> email;
    // An address that is empty or only white space is treated as not given, which yields an invite
    // not bound to an address, instead of being rejected as invalid.
    if (req.email && !unicode::trim_white_space(*req.email).empty()) email = normalize_email(*req.email);
    const std::int64_t hours = req.expires_in_h.value_or(kInviteDefaultHours);
    // Checked before the multiplication further down, which it also keeps from overflowing: the
    // largest allowed value, 2160 hours, gives 7,776,000,000 ms, too much for 32 bits but far
    // within 64.
    if (hours < 1 || hours > kInviteMaxHours) throw ApiError::bad("expires_in_h must be 1-2160");
    const std::string note = community::clean_text(req.note, kInviteNoteMax, false).value_or_bad();
    std::optional<std::string> role;
    // The role matters only together with a team. Without team_id it is ignored and the invite is
    // stored with no role.
    if (req.team_id) {
        const bool shared = tx.row("SELECT 1 FROM teams WHERE id = ?1 AND personal = 0", Params{*req.team_id},
                                   [](const Row&) { return true; })
                                .has_value();
        if (!shared) throw ApiError::bad("team_id: no such shared team");
        // A team invite without a role makes an editor. Owner is refused on the next line, even
        // when an administrator asks for it.
        const Role r = req.role.value_or(Role::Editor);
        if (r == Role::Owner) throw ApiError::bad("an invite cannot grant ownership");
        role = std::string(r.name());
    }
    tokens::NewToken nt;
    nt.kind = tokens::TokenKind::Invite;
    if (email) nt.email = *email;
    if (req.team_id) nt.team_id = *req.team_id;
    if (role) nt.role = *role;
    nt.note = note;
    nt.created_by = inviter;
    // The default of 168 hours comes to 604,800,000 ms.
    nt.ttl_ms = hours * 3600000;
    const tokens::IssuedToken issued = tokens::issue(tx, nt);
    std::string url = tokens::link(*state.config, tokens::TokenKind::Invite, issued.token);
    // The result is ignored on purpose: if no mail goes out, the administrator still has the link
    // from the response and can pass it on. This has to run before url is moved into the return
    // value.
    if (email) (void)mail::enqueue(tx, state, "invite", std::nullopt, mail::invite_mail(*state.config, *email, url, note));
    audit::AuditEvent ev;
    ev.user_id = inviter;
    if (req.team_id) ev.team_id = *req.team_id;
    ev.action = "admin.invite";
    if (email) ev.target = *email;
    ev.ip = ip;
    ev.detail = issued.id;
    audit::log(tx, ev);
    // Reads the stored row instead of building the answer from the request, so created_at and
    // expires_at are the values really saved.
    auto row = tx.row(std::string(tokens::kSelectColumns) + " WHERE id = ?1", Params{issued.id},
                      [](const Row& r) { return tokens::map(r); });
    if (!row) throw ApiError::not_found();
    return InviteResp{invite_of(std::move(*row)), std::move(url), issued.token};
}

// Checks and hashes the new password, then runs reset_tx. The strings are taken by value because
// the coroutine keeps them across its suspensions, while ctx is a reference and must outlive the
// call, so callers have to await the result.
boost::asio::awaitable<std::string> reset_password(http::Ctx& ctx, std::string token, std::string new_password,
                                                   std::string ip) {
    AppState& state = ctx.state;
    // Comes before the token is consumed, so a password that breaks the rules does not use up the
    // link and the user can try again.
    zd::auth::validate_password(new_password);
    // The hash is finished before the transaction starts, so the transaction does not stay open
    // during that work.
    auto hashing = routes::auth::hash_blocking(ctx, std::move(new_password));
    std::string hash = co_await std::move(hashing);
    auto work = [token = std::move(token), hash = std::move(hash), ip = std::move(ip)](Tx& tx) {
        return reset_tx(tx, token, hash, ip);
    };
    co_return co_await state.db.run_small(std::move(work));
}

// ---- handlers ----

boost::asio::awaitable<Response> verify_request(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    auto work = [&state = ctx.state, uid = user.user_id](Tx& tx) { return verify_request_tx(tx, state, uid); };
    SentResp r = co_await ctx.state.db.run_small(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(r));
}

// Needs no login: holding the token from the mail is the proof. The address for the audit entry
// therefore comes from ctx.client_ip() instead of from a logged-in user.
boost::asio::awaitable<Response> verify_email(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    const auto req = co_await ctx.json_body<TokenReq>();
    auto work = [token = req.token, ip](Tx& tx) { return verify_tx(tx, token, ip); };
    VerifiedResp r = co_await ctx.state.db.run_small(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(r));
}

boost::asio::awaitable<Response> token_info(Ctx& ctx) {
    const auto query = ctx.query<TokenQuery>();
    auto work = [token = query.token](Tx& tx) { return token_info_tx(tx, token); };
    TokenInfo info = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(info));
}

boost::asio::awaitable<Response> get_settings(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    auto work = [uid = user.user_id](Tx& tx) { return load_settings(tx, uid); };
    Settings s = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(s));
}

// Replaces both settings at once; there is no partial update. The accepted values are checked here
// in code, and a new locale would also need user_locale_cs and the schema text to be extended.
boost::asio::awaitable<Response> put_settings(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    const auto req = co_await ctx.json_body<Settings>();
    if (req.email_digest != "off" && req.email_digest != "hourly" && req.email_digest != "daily")
        throw ApiError::bad("email_digest must be off, hourly or daily");
    if (req.locale != "en" && req.locale != "cs") throw ApiError::bad("locale must be en or cs");
    auto work = [uid = user.user_id, digest = req.email_digest, locale = req.locale](Tx& tx) {
        tx.exec("INSERT INTO user_settings (user_id, email_digest, locale) VALUES (?1, ?2, ?3) ON CONFLICT(user_id) "
                "DO UPDATE SET email_digest = excluded.email_digest, locale = excluded.locale",
                Params{uid, digest, locale});
        return load_settings(tx, uid);
    };
    Settings s = co_await ctx.state.db.run_small(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(s));
}

namespace {

// Detached: the requester learns nothing of its outcome; a failure is one log line.
boost::asio::awaitable<void> reset_request_task(AppState state, std::string login, std::string ip) {
    try {
        // Capturing state by reference is fine here because it is this coroutine's own copy, taken
        // by value as a parameter. The task runs on after the handler has returned, so it must not
        // refer to ctx.
        auto work = [&state, login, ip](Tx& tx) { reset_request_tx(tx, state, login, ip); };
        co_await state.db.run_small(std::move(work));
    } catch (const ApiError& e) {
        e.log_if_internal();
        log::get("zd_revev::routes::account")->warn("password reset request error={}", e.message());
    } catch (const std::exception&) {
        log::get("zd_revev::routes::account")->warn("password reset request error=internal error");
    }
}

}  // namespace

// Answers 202 with the same body whether or not the login exists, and without waiting for the
// lookup, so neither content nor database time gives an account away. An empty or overlong login
// and a server without mail skip the task but get the same answer.
boost::asio::awaitable<Response> reset_request(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    const auto req = co_await ctx.json_body<ResetRequestReq>();
    const std::string_view login = unicode::trim_white_space(req.login);
    // The comparison is strict: 254 bytes are still looked up, 255 are not.
    if (!login.empty() && login.size() < kLoginMaxBytes && !ctx.state.mailer.disabled()) {
        auto ex = co_await boost::asio::this_coro::executor;
        // login is a view into req, which ends with this handler, so the detached task gets its
        // own string.
        auto task = reset_request_task(ctx.state, std::string(login), std::move(ip));
        boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::detached);
    }
    co_return Response::json(202, nlohmann::ordered_json{{"accepted", true}});
}

// The username returned by reset_password is dropped. The answer is an empty 204 and no session is
// opened, so the user logs in with the new password afterwards.
boost::asio::awaitable<Response> reset(Ctx& ctx) {
    std::string ip = ctx.client_ip();
    auto req = co_await ctx.json_body<ResetReq>();
    auto resetting = reset_password(ctx, std::move(req.token), std::move(req.new_password), std::move(ip));
    (void)co_await std::move(resetting);
    co_return Response::empty(204);
}

// Asks for the current password although the user is logged in, so an open session alone is not
// enough to redirect the account's mail. It works in three steps: read the hash, check the
// password outside any transaction, then change the address in a second transaction.
boost::asio::awaitable<Response> change_email(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    auto req = co_await ctx.json_body<EmailReq>();
    std::string email = normalize_email(req.email);
    auto read = [uid = user.user_id](Tx& tx) {
        return tx.row("SELECT pw_hash FROM users WHERE id = ?1", Params{uid}, [](const Row& r) { return r.text(0); });
    };
    std::optional<std::string> hash = co_await ctx.state.db.run(std::move(read));
    // A vanished account and a wrong password below end in the same error.
    if (!hash) throw ApiError::unauthorized();
    auto checking = routes::auth::verify_blocking(ctx, std::move(req.password), std::move(*hash));
    if (!co_await std::move(checking)) throw ApiError::unauthorized();
    auto work = [&state = ctx.state, email, uid = user.user_id, ip = user.ip](Tx& tx) {
        return change_email_tx(tx, state, email, uid, ip);
    };
    zd::User updated = co_await ctx.state.db.run_small(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(updated));
}

namespace {


}  // namespace

// For administrators only. The rows come in the order set by tokens::kListInvitesSql, and an empty
// result is sent as an empty array, not null.
boost::asio::awaitable<Response> list_invites(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    require_admin(user);
    auto work = [](Tx& tx) {
        return tx.rows(tokens::kListInvitesSql, Params{},
                       [](const Row& r) { return invite_of(tokens::map(r)); });
    };
    std::vector<Invite> list = co_await ctx.state.db.run(std::move(work));
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const Invite& i : list) body.push_back(nlohmann::ordered_json(i));
    co_return Response::json(200, body);
}

boost::asio::awaitable<Response> create_invite(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    const auto req = co_await ctx.json_body<InviteReq>();
    require_admin(user);
    // Request, user id and IP are copied into the lambda, while state is only referenced; ctx
    // stays alive because the handler awaits the result.
    auto work = [&state = ctx.state, req, uid = user.user_id, ip = user.ip](Tx& tx) {
        return create_invite_tx(tx, state, req, uid, ip);
    };
    InviteResp r = co_await ctx.state.db.run_small(std::move(work));
    co_return Response::json(201, nlohmann::ordered_json(r));
}

boost::asio::awaitable<Response> delete_invite(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string id(ctx.param("id"));
    require_admin(user);
    auto work = [id, uid = user.user_id, ip = user.ip](Tx& tx) {
        // The condition on kind keeps this endpoint from deleting verification or reset tokens,
        // which share the table: their ids count as not found. Used invites can be deleted as
        // well, since used_at is not looked at. The audit entry is written only if a row was
        // removed.
        if (tx.exec("DELETE FROM email_tokens WHERE id = ?1 AND kind = 'invite'", Params{id}) == 0)
            throw ApiError::not_found();
        audit::AuditEvent ev;
        ev.user_id = uid;
        ev.action = "admin.invite_revoke";
        ev.target = id;
        ev.ip = ip;
        audit::log(tx, ev);
    };
    co_await ctx.state.db.run_small(std::move(work));
    co_return Response::empty(204);
}

// ---- API description ----

openapi::Operation path_verify_request::operation() {
    // Bodies are referred to by name only. Each name has to be supplied by the schemas function
    // that goes with the operation, so the two must be changed together.
    return openapi::Operation("verify_request")
        .respond_ref("200", "SentResp")
        .respond_ref("400", "ErrorBody")
        .respond_ref("429", "ErrorBody")
        .bearer_auth();
}
void path_verify_request::schemas(openapi::SchemaList& out) {
    SentResp::schemas(out);
    // One call for each response that uses the body, here 400 and 429. The same pattern repeats in
    // the endpoints below.
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_verify_email::operation() {
    return openapi::Operation("verify_email")
        .json_body("TokenReq")
        .respond_ref("200", "VerifiedResp")
        .respond_ref("410", "ErrorBody");
}
void path_verify_email::schemas(openapi::SchemaList& out) {
    TokenReq::schemas(out);
    VerifiedResp::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_token_info::operation() {
    return openapi::Operation("token_info")
        .query("token", openapi::str(), true)
        .respond_ref("200", "TokenInfo")
        .respond_ref("404", "ErrorBody");
}
void path_token_info::schemas(openapi::SchemaList& out) {
    TokenInfo::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_get_settings::operation() {
    return openapi::Operation("get_settings").respond_ref("200", "Settings").bearer_auth();
}
void path_get_settings::schemas(openapi::SchemaList& out) { Settings::schemas(out); }

openapi::Operation path_put_settings::operation() {
    return openapi::Operation("put_settings")
        .json_body("Settings")
        .respond_ref("200", "Settings")
        .respond_ref("400", "ErrorBody")
        .bearer_auth();
}
void path_put_settings::schemas(openapi::SchemaList& out) {
    // Once for the request body and once for the response, which share one type.
    Settings::schemas(out);
    Settings::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_reset_request::operation() {
    return openapi::Operation("reset_request")
        .json_body("ResetRequestReq")
        .respond_ref("202", "AcceptedResp")
        .respond_ref("429", "ErrorBody");
}
void path_reset_request::schemas(openapi::SchemaList& out) {
    ResetRequestReq::schemas(out);
    AcceptedResp::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_reset::operation() {
    return openapi::Operation("reset")
        .json_body("ResetReq")
        .respond("204")
        .respond_ref("400", "ErrorBody")
        .respond_ref("410", "ErrorBody");
}
void path_reset::schemas(openapi::SchemaList& out) {
    ResetReq::schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_change_email::operation() {
    return openapi::Operation("change_email")
        .json_body("EmailReq")
        .respond_ref("200", "User")
        .respond_ref("401", "ErrorBody")
        .respond_ref("409", "ErrorBody")
        .bearer_auth();
}
void path_change_email::schemas(openapi::SchemaList& out) {
    EmailReq::schemas(out);
    // The "User" schema belongs to the auth routes, so it is taken from there.
    routes::auth::user_schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_list_invites::operation() {
    return openapi::Operation("list_invites").respond_array("200", "Invite").bearer_auth();
}
void path_list_invites::schemas(openapi::SchemaList& out) { Invite::schemas(out); }

openapi::Operation path_create_invite::operation() {
    return openapi::Operation("create_invite")
        .json_body("InviteReq")
        .respond_ref("201", "InviteResp")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
void path_create_invite::schemas(openapi::SchemaList& out) {
    // Also adds "Role", and the next line also adds "Invite", so the nested references are covered
    // without being listed here.
    InviteReq::schemas(out);
    InviteResp::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_delete_invite::operation() {
    return openapi::Operation("delete_invite")
        .path_param("id")
        .respond("204")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_delete_invite::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

}  // namespace zd::routes::account
