/*
 * Runs the life of one-time tokens in the email_tokens table: issue stores a hash and returns the
 * raw text, link puts that text in a URL, and peek or consume finds the row again by hashing what
 * the client presents. A row counts as usable while used_at is null and its expiry lies ahead.
 * Superseding and consuming both work by setting used_at, so the row stays until the purge in
 * issue deletes it.
 */
#include "tokens.hpp"

#include "auth.hpp"
#include "config.hpp"
#include "error.hpp"

namespace zd::tokens {

namespace {

constexpr std::int64_t kHourMs = 3600000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // With b above 0 a difference can only overflow downwards, with b below 0 only upwards, so the
    // sign of b picks the limit.
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
    return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

}  // namespace

std::string_view kind_text(TokenKind kind) noexcept {
    switch (kind) {
        case TokenKind::Verify: return "verify";
        case TokenKind::Reset: return "reset";
        case TokenKind::Invite: return "invite";
    }
    return "verify";
}

// The indexes follow the column order of kSelectColumns and kListInvitesSql; a change to one needs
// the same change in the others.
TokenRow map(const Row& row) {
    TokenRow t;
    t.id = row.text(0);
    const std::string kind = row.text(1);
    t.kind = kind == "reset" ? TokenKind::Reset : kind == "invite" ? TokenKind::Invite : TokenKind::Verify;
    t.user_id = row.opt_text(2);
    t.email = row.opt_text(3);
    t.team_id = row.opt_text(4);
    t.role = row.opt_text(5);
    t.note = row.text(6);
    t.created_at = row.i64(7);
    t.expires_at = row.i64(8);
    t.used_at = row.opt_i64(9);
    t.used_by = row.opt_text(10);
    return t;
}

IssuedToken issue(Tx& tx, const NewToken& in) {
    const std::int64_t now = db::now_ms();
    const std::string_view kind = kind_text(in.kind);
    // Invitations, and tokens without a user, leave earlier ones usable.
    if (in.kind != TokenKind::Invite && in.user_id) {
        tx.exec(
            "UPDATE email_tokens SET used_at = ?1, used_by = 'superseded' "
            "WHERE user_id = ?2 AND kind = ?3 AND used_at IS NULL",
            Params{now, *in.user_id, kind});
    }
    tx.exec("DELETE FROM email_tokens WHERE expires_at < ?1", Params{saturating_sub(now, kPurgeAfterMs)});

    IssuedToken out;
    out.id = auth::new_id();
    out.token = auth::new_token();
    out.expires_at = saturating_add(now, in.ttl_ms);
    tx.exec(
        "INSERT INTO email_tokens (id, hash, kind, user_id, email, team_id, role, note, created_at, created_by, "
        "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        Params{out.id, auth::token_hash(out.token), kind, in.user_id, in.email, in.team_id, in.role, in.note, now,
               in.created_by, out.expires_at});
    return out;
}

std::optional<TokenRow> peek(Tx& tx, std::string_view token) {
    // Checked before hashing, so an oversized text costs neither a hash nor a query.
    if (token.empty() || token.size() > kMaxTokenBytes) return std::nullopt;
    auto row = tx.row(std::string(kSelectColumns) + " WHERE hash = ?1", Params{auth::token_hash(token)}, map);
    if (!row || row->used_at || db::now_ms() >= row->expires_at) return std::nullopt;
    return row;
}

TokenRow consume(Tx& tx, std::string_view token, TokenKind kind, std::optional<std::string_view> used_by) {
    auto row = peek(tx, token);
    // Unknown, used, expired and wrong-kind tokens all get the same error. A wrong kind throws
    // before the update, so the token stays usable for its own kind.
    if (!row || row->kind != kind) throw ApiError::expired();
    // The condition on used_at is repeated here so that the update itself decides: a row already
    // used changes nothing, and the count below is then 0.
    const auto changed = tx.exec("UPDATE email_tokens SET used_at = ?1, used_by = ?2 WHERE id = ?3 AND used_at IS NULL",
                                 Params{db::now_ms(), used_by, row->id});
    if (changed != 1) throw ApiError::expired();
    return std::move(*row);
}

// Used and superseded rows count as well, so asking again does not lower the number.
std::int64_t recent_count(Tx& tx, std::string_view user_id, TokenKind kind) {
    auto n = tx.row("SELECT COUNT(*) FROM email_tokens WHERE user_id = ?1 AND kind = ?2 AND created_at > ?3",
                    Params{user_id, kind_text(kind), saturating_sub(db::now_ms(), kHourMs)},
                    [](const Row& r) { return r.i64(0); });
    return n.value_or(0);
}

std::string link(const Config& config, TokenKind kind, std::string_view token) {
    std::string out = config.public_url;
    out += "/account/";
    out += kind_text(kind);
    out += "?token=";
    // Added without escaping: the URL-safe base64 alphabet needs none in a query.
    out += token;
    return out;
}

}  // namespace zd::tokens
