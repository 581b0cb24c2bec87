// One-time e-mail tokens: verification, password reset and invitation links.
//
// A token is 43 characters of URL-safe base64 shown once in a link; only its SHA-256 is stored.
// Everything runs inside the caller's transaction and throws ApiError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"

namespace zd {
struct Config;
}

namespace zd::tokens {

enum class TokenKind { Verify, Reset, Invite };

// "verify", "reset" or "invite".
std::string_view kind_text(TokenKind kind) noexcept;

// One email_tokens row as read back by `map`.
struct TokenRow {
    std::string id;
    TokenKind kind = TokenKind::Verify;
    std::optional<std::string> user_id;
    std::optional<std::string> email;
    std::optional<std::string> team_id;
    std::optional<std::string> role;
    std::string note;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> used_at;
    std::optional<std::string> used_by;
};

struct NewToken {
    TokenKind kind = TokenKind::Verify;
    std::optional<std::string_view> user_id = std::nullopt;
    std::optional<std::string_view> email = std::nullopt;
    std::optional<std::string_view> team_id = std::nullopt;
    std::optional<std::string_view> role = std::nullopt;
    std::string_view note = "";
    std::optional<std::string_view> created_by = std::nullopt;
    std::int64_t ttl_ms = 0;
};

struct IssuedToken {
    std::string id;
    std::string token;  // the raw text, for the link only
    std::int64_t expires_at = 0;
};

// Tokens that expired longer ago than this are deleted by every issue.
inline constexpr std::int64_t kPurgeAfterMs = 2592000000;  // 30 days
// Texts longer than this are never looked up.
inline constexpr std::size_t kMaxTokenBytes = 200;

// Columns read by `map`, in order; append a WHERE/ORDER clause.
inline constexpr std::string_view kSelectColumns =
    "SELECT id, kind, user_id, email, team_id, role, note, created_at, expires_at, used_at, used_by FROM email_tokens";
// The invitation listing: newest 500 invitations, used or not.
inline constexpr std::string_view kListInvitesSql =
    "SELECT id, kind, user_id, email, team_id, role, note, created_at, expires_at, used_at, used_by "
    "FROM email_tokens WHERE kind = 'invite' ORDER BY created_at DESC LIMIT 500";

// Reads the eleven columns; a kind other than "reset" or "invite" reads as verify.
TokenRow map(const Row& row);

// Supersedes the user's unused verify/reset token of the same kind, purges long-expired rows and
// stores a new token.
IssuedToken issue(Tx& tx, const NewToken& token);
// The usable row of a token text (unused, not expired), without using it up; any kind.
std::optional<TokenRow> peek(Tx& tx, std::string_view token);
// Uses the token up once; 410 "link expired" when it is unusable or of another kind.
// Returns the row as it was before the update.
TokenRow consume(Tx& tx, std::string_view token, TokenKind kind, std::optional<std::string_view> used_by);
// Tokens of this kind created for the user within the last hour.
std::int64_t recent_count(Tx& tx, std::string_view user_id, TokenKind kind);
// public_url + "/account/" + kind + "?token=" + token.
std::string link(const Config& config, TokenKind kind, std::string_view token);

}  // namespace zd::tokens
