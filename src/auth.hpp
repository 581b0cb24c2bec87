// Identity core: credential rules, password hashing, bearer tokens and sessions, team roles,
// the user record and identifiers.
//
// Database functions run inside the caller's transaction (Tx) and throw ApiError; they never
// commit on their own.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db.hpp"

namespace zd {

struct Config;

// Team role, ordered viewer < editor < admin < owner.
class Role {
public:
    enum Value : int { Viewer = 0, Editor = 1, Admin = 2, Owner = 3 };

    // Viewer, the least role; present so that records holding a role can be default-built.
    constexpr Role() noexcept : v_(Viewer) {}
    constexpr Role(Value v) noexcept : v_(v) {}

    // Exactly "viewer", "editor", "admin" or "owner" (byte for byte); none for anything else.
    static std::optional<Role> parse(std::string_view text) noexcept;

    constexpr Value value() const noexcept { return v_; }
    std::string_view name() const noexcept;

    friend constexpr bool operator==(Role a, Role b) noexcept { return a.v_ == b.v_; }
    friend constexpr std::strong_ordering operator<=>(Role a, Role b) noexcept { return a.v_ <=> b.v_; }

private:
    Value v_;
};

void to_json(nlohmann::json& j, const Role& r);
void to_json(nlohmann::ordered_json& j, const Role& r);
// Reads a role from request JSON: one of the four texts, or the one-key object form whose value
// is null ({"admin": null}). Anything else throws std::invalid_argument with the text
// "unknown variant `<given>`, expected one of `viewer`, `editor`, `admin`, `owner`"
// (or "invalid type: ..., expected a role" when the value is neither a string nor such an object).
void from_json(const nlohmann::json& j, Role& r);
void from_json(const nlohmann::ordered_json& j, Role& r);

// The public account record; written with its nine keys always present, in declaration order.
struct User {
    std::string id;
    std::string username;
    std::string display_name;
    std::optional<std::string> email;
    bool is_admin = false;
    std::int64_t created_at = 0;
    bool email_verified = false;
    std::optional<std::string> avatar_url;
    std::optional<std::int64_t> muted_until;
};

void to_json(nlohmann::ordered_json& j, const User& u);
// The dynamic form keeps its keys sorted by name.
void to_json(nlohmann::json& j, const User& u);

// The answer of registration, sign-in and refresh.
struct AuthResponse {
    std::string access_token;
    std::int64_t access_expires_at = 0;
    std::string refresh_token;
    std::int64_t refresh_expires_at = 0;
    User user;
};

void to_json(nlohmann::ordered_json& j, const AuthResponse& r);

// Outcome of a refresh. A refusal is a value, not an error: the caller commits it (the reuse
// revocation must stay) and answers 401. Internal failures are thrown, so the caller's
// transaction rolls back and no half-rotated session is kept.
struct RefreshResult {
    enum class Status {
        Rotated,  // `response` holds the new pair
        Unknown,  // no current refresh token matched; a session whose previous token it was is revoked
        NotLive,  // revoked session, disabled account or expired refresh token; nothing written
    };
    Status status = Status::Unknown;
    std::optional<AuthResponse> response;

    bool ok() const noexcept { return status == Status::Rotated; }
};

// The caller's team and role for a live project.
struct ProjectAccess {
    std::string team_id;
    Role role;
};

namespace auth {

inline constexpr std::string_view kUsernameMessage = "username must be 3-32 characters [a-z0-9_.-]";
inline constexpr std::string_view kPasswordMessage = "password must be 10-256 characters";

// The user query: one User by id, read with map_user.
inline constexpr std::string_view kUserSql =
    "SELECT u.id, u.username, u.display_name, u.email, u.is_admin, u.created_at, u.email_verified_at, "
    "a.avatar_sha, u.muted_until FROM users u LEFT JOIN community_authors a ON a.user_id = u.id "
    "WHERE u.id = ?1";

// ---- credentials ----

// Trims White_Space, lowercases ASCII A-Z; 3-32 bytes of [a-z0-9_.-]. Throws 400 otherwise.
std::string validate_username(std::string_view text);
// 10-256 Unicode scalar values, untrimmed. Throws 400 otherwise.
void validate_password(std::string_view text);

// Argon2id v19, m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte output, as a PHC string.
// Expensive: call on the blocking pool. Throws ApiError::internal("argon2: ...").
std::string hash_password(std::string_view password);
// True only when `phc` parses as an Argon2 PHC string and the password hashes to its output
// under the string's own parameters. Never throws.
bool verify_password(std::string_view password, std::string_view phc) noexcept;
// Hash of a fixed text, computed once per process on first use; empty (never verifies) when
// that hashing failed. Unknown accounts verify against it so they cost the same work.
const std::string& dummy_hash();

// ---- tokens and identifiers ----

// Random UUID v4, lowercase, hyphenated.
std::string new_id();
// 32 random bytes, URL-safe base64 without padding (43 characters).
std::string new_token();
// Lowercase hexadecimal SHA-256 of the text's bytes; the only stored form of any token.
std::string token_hash(std::string_view token);

// ---- user record ----

// "/api/users/{username}/avatar?v={first 8 of sha}" when the hash has at least 8 characters.
std::optional<std::string> avatar_url(std::string_view username, const std::optional<std::string>& avatar_sha);
// Reads columns 0-8 of the user query (later columns are ignored).
User map_user(const Row& row);
// The user query for one id; none when there is no row.
std::optional<User> load_user(Tx& tx, std::string_view user_id);

// ---- sessions ----

// Opens a session for an already authenticated account. Throws 401 when the user row is gone.
AuthResponse create_session(Tx& tx, const Config& config, std::string_view user_id, std::string_view ip);
// Rotates the session of a refresh token, with reuse detection. See RefreshResult.
RefreshResult refresh_session(Tx& tx, const Config& config, std::string_view refresh_token);

// ---- roles ----

// 403 "requires the <min> role" when `have` is below `min`.
void require_role(Role have, Role min);
// The user's role in the team; 404 for no membership (or an unknown stored text).
Role team_role(Tx& tx, std::string_view team_id, std::string_view user_id);
// Team and role for a live project: 404 for a missing/deleted project or a non-member,
// 403 "requires the <min> role" for a member below `min`.
ProjectAccess project_role(Tx& tx, std::string_view project_id, std::string_view user_id, Role min);

}  // namespace auth
}  // namespace zd
