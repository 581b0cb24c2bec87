/*
 * Checks account names and passwords, issues and rotates session tokens, and answers which role a
 * user holds. create_session starts a session and refresh_session later swaps its token pair; both
 * store token hashes and hand the plain tokens back in an AuthResponse. project_role finds the
 * project's team, asks team_role for the membership and lets require_role compare the rank. The
 * database functions work in the caller's transaction, so an error thrown out of it undoes their
 * earlier writes.
 */
#include "auth.hpp"

#include <mutex>
#include <stdexcept>

#include <argon2.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "unicode.hpp"

namespace zd {

namespace {

// The position is the numeric value of the role: parse casts the index to Value and name indexes
// with it, so the order must match that enum.
constexpr std::string_view kRoleNames[] = {"viewer", "editor", "admin", "owner"};

template <class J>
void user_to_json(J& j, const User& u) {
    j = J::object();
    j["id"] = u.id;
    j["username"] = u.username;
    j["display_name"] = u.display_name;
    j["email"] = u.email ? J(*u.email) : J(nullptr);
    j["is_admin"] = u.is_admin;
    j["created_at"] = u.created_at;
    j["email_verified"] = u.email_verified;
    j["avatar_url"] = u.avatar_url ? J(*u.avatar_url) : J(nullptr);
    j["muted_until"] = u.muted_until ? J(*u.muted_until) : J(nullptr);
}

}  // namespace

std::optional<Role> Role::parse(std::string_view text) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (text == kRoleNames[i]) return Role(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view Role::name() const noexcept { return kRoleNames[static_cast<int>(v_)]; }

void to_json(nlohmann::json& j, const Role& r) { j = std::string(r.name()); }
void to_json(nlohmann::ordered_json& j, const Role& r) { j = std::string(r.name()); }

namespace {

// Accepts a plain string or an object with one key and a null value, so "editor" and
// {"editor":null} give the same role.
template <class J>
Role role_from_json(const J& j) {
    const std::string* given = nullptr;
    std::string key;
    if (j.is_string()) {
        given = j.template get_ptr<const std::string*>();
    } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
        key = j.begin().key();
        given = &key;
    } else {
        throw std::invalid_argument("invalid type: " + std::string(j.type_name()) + ", expected a role");
    }
    if (auto role = Role::parse(*given)) return *role;
    throw std::invalid_argument("unknown variant `" + *given +
                                "`, expected one of `viewer`, `editor`, `admin`, `owner`");
}

}  // namespace

void from_json(const nlohmann::json& j, Role& r) { r = role_from_json(j); }
void from_json(const nlohmann::ordered_json& j, Role& r) { r = role_from_json(j); }

void to_json(nlohmann::ordered_json& j, const User& u) { user_to_json(j, u); }
void to_json(nlohmann::json& j, const User& u) { user_to_json(j, u); }

void to_json(nlohmann::ordered_json& j, const AuthResponse& r) {
    j = nlohmann::ordered_json::object();
    j["access_token"] = r.access_token;
    j["access_expires_at"] = r.access_expires_at;
    j["refresh_token"] = r.refresh_token;
    j["refresh_expires_at"] = r.refresh_expires_at;
    nlohmann::ordered_json user;
    to_json(user, r.user);
    j["user"] = std::move(user);
}

namespace auth {

namespace {

// Argon2id parameters of every new hash.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

// 23 printable ASCII characters; never shown, only hashed once for the dummy verification.
constexpr std::string_view kDummyPassword = "zd-revev dummy password";

bool username_byte_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

// Trims and lowercases before checking, so " Anna.K " becomes "anna.k". Callers must store and
// compare the returned name, not their input. Each accepted byte is ASCII, so the byte length
// equals the character count.
std::string validate_username(std::string_view text) {
    std::string name(unicode::trim_white_space(text));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool ok = name.size() >= 3 && name.size() <= 32;
    for (char c : name) ok = ok && username_byte_ok(c);
    if (!ok) throw ApiError::bad(std::string(kUsernameMessage));
    return name;
}

void validate_password(std::string_view text) {
    const std::size_t n = unicode::count_code_points(text);
    if (n < 10 || n > 256) throw ApiError::bad(std::string(kPasswordMessage));
}

std::string hash_password(std::string_view password) {
    const std::string salt = crypto::random_bytes(kSaltLen);
    // The length includes the terminating NUL, which the resize below cuts off again.
    const std::size_t len = argon2_encodedlen(kTimeCost, kMemoryKiB, kParallelism, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kParallelism, password.data(), password.size(),
                                         salt.data(), salt.size(), kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw ApiError::internal(std::string("argon2: ") + argon2_error_message(rc));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// Takes the cost parameters and the salt from the stored text itself, so hashes made with other
// settings still verify. A malformed hash, a wrong password and an exception all give false.
bool verify_password(std::string_view password, std::string_view phc) noexcept {
    try {
        // The C interface reads a NUL-terminated string; an embedded NUL would let a valid
        // prefix stand for the whole text.
        if (phc.find('\0') != std::string_view::npos) return false;
        argon2_type type;
        // The closing $ keeps the variants apart, as argon2i is a prefix of argon2id.
        if (phc.starts_with("$argon2id$")) {
            type = Argon2_id;
        } else if (phc.starts_with("$argon2i$")) {
            type = Argon2_i;
        } else if (phc.starts_with("$argon2d$")) {
            type = Argon2_d;
        } else {
            return false;
        }
        const std::string encoded(phc);
        return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
    } catch (...) {
        return false;
    }
}

// Hashes on first use, once for all threads; later calls return the same string. The exception is
// caught inside, so call_once counts a failure as done and the text then stays empty.
const std::string& dummy_hash() {
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] {
        try {
            value = hash_password(kDummyPassword);
        } catch (const std::exception&) {
            value.clear();
        }
    });
    return value;
}

std::string new_id() { return crypto::uuid_v4(); }

std::string new_token() { return crypto::base64url_nopad(crypto::random_bytes(32)); }

// Gives the same hash for the same token, which refresh_session needs to find a session by
// equality; a salted password hash could not be looked up this way.
std::string token_hash(std::string_view token) { return crypto::sha256_hex(token); }

// None for a hash shorter than the 8 characters used. The v value follows the stored hash, so a
// changed hash gives a different URL. The name goes in unescaped; the characters validate_username
// admits need no escaping in a path.
std::optional<std::string> avatar_url(std::string_view username, const std::optional<std::string>& avatar_sha) {
    if (!avatar_sha || avatar_sha->size() < 8) return std::nullopt;
    std::string out = "/api/users/";
    out += username;
    out += "/avatar?v=";
    out += std::string_view(*avatar_sha).substr(0, 8);
    return out;
}

// Column numbers must match the SELECT list of kUserSql. The email counts as verified when column
// 6 is not null, whatever its value.
User map_user(const Row& row) {
    User u;
    u.id = row.text(0);
    u.username = row.text(1);
    u.display_name = row.text(2);
    u.email = row.opt_text(3);
    u.is_admin = row.i64(4) != 0;
    u.created_at = row.i64(5);
    u.email_verified = row.opt_i64(6).has_value();
    u.avatar_url = avatar_url(u.username, row.opt_text(7));
    const auto muted = row.opt_i64(8);
    // A mute that has run out is reported as none, so readers of User need not compare times.
    if (muted && db::now_ms() < *muted) u.muted_until = muted;
    return u;
}

std::optional<User> load_user(Tx& tx, std::string_view user_id) {
    return tx.row(kUserSql, Params{user_id}, map_user);
}

// Stores the hashes of the new tokens; the plain values go out in the response and cannot be read
// back from the row.
AuthResponse create_session(Tx& tx, const Config& config, std::string_view user_id, std::string_view ip) {
    AuthResponse out;
    out.access_token = new_token();
    out.refresh_token = new_token();
    const std::int64_t now = db::now_ms();
    out.access_expires_at = db::add_seconds_ms(now, config.access_token_ttl_s);
    out.refresh_expires_at = db::add_seconds_ms(now, config.refresh_token_ttl_s);
    const std::string sid = new_id();
    tx.exec(
        "INSERT INTO sessions (id, user_id, access_hash, access_exp, refresh_hash, refresh_exp, created_at, ip) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        Params{sid, user_id, token_hash(out.access_token), out.access_expires_at, token_hash(out.refresh_token),
               out.refresh_expires_at, now, ip});
    tx.exec("UPDATE users SET last_seen_at = ?1 WHERE id = ?2", Params{now, user_id});
    auto user = load_user(tx, user_id);
    if (!user) throw ApiError::unauthorized();
    out.user = std::move(*user);
    return out;
}

// Swaps a live refresh token for a new pair on the same session row. When token A is exchanged for
// B, the row keeps A's hash in prev_refresh_hash; presenting A again then misses the lookup,
// matches the UPDATE below and revokes the session, so B stops working as well.
RefreshResult refresh_session(Tx& tx, const Config& config, std::string_view refresh_token) {
    struct Found {
        std::string id;
        std::string user_id;
        std::int64_t refresh_exp;
        std::int64_t revoked;
        std::int64_t disabled;
    };
    const std::string presented = token_hash(refresh_token);
    const std::int64_t now = db::now_ms();
    auto found = tx.row(
        "SELECT s.id, s.user_id, s.refresh_exp, s.revoked, u.disabled FROM sessions s "
        "JOIN users u ON u.id = s.user_id WHERE s.refresh_hash = ?1",
        Params{presented}, [](const Row& r) { return Found{r.text(0), r.text(1), r.i64(2), r.i64(3), r.i64(4)}; });
    if (!found) {
        // A token that a rotation already replaced is being replayed: end the session it
        // last belonged to, whoever holds the newer pair.
        tx.exec("UPDATE sessions SET revoked = 1 WHERE prev_refresh_hash = ?1", Params{presented});
        // Returned rather than thrown, because a throw would roll back the revocation just made.
        return {RefreshResult::Status::Unknown, std::nullopt};
    }
    if (found->revoked != 0 || found->disabled != 0 || now >= found->refresh_exp) {
        return {RefreshResult::Status::NotLive, std::nullopt};
    }

    AuthResponse out;
    out.access_token = new_token();
    out.refresh_token = new_token();
    out.access_expires_at = db::add_seconds_ms(now, config.access_token_ttl_s);
    out.refresh_expires_at = db::add_seconds_ms(now, config.refresh_token_ttl_s);
    // The old access hash is overwritten too, so the row no longer matches the access token of the
    // previous pair.
    tx.exec(
        "UPDATE sessions SET access_hash = ?1, access_exp = ?2, refresh_hash = ?3, refresh_exp = ?4, "
        "prev_refresh_hash = ?5 WHERE id = ?6",
        Params{token_hash(out.access_token), out.access_expires_at, token_hash(out.refresh_token),
               out.refresh_expires_at, presented, found->id});
    tx.exec("UPDATE users SET last_seen_at = ?1 WHERE id = ?2", Params{now, found->user_id});
    auto user = load_user(tx, found->user_id);
    // The join above found the user in this same transaction, so this cannot happen; if it
    // did, throwing rolls the rotation back instead of committing tokens nobody received.
    if (!user) throw ApiError::unauthorized();
    out.user = std::move(*user);
    return {RefreshResult::Status::Rotated, std::move(out)};
}

// The message names the role that is needed, not the one held: an editor where admin is the
// minimum reads "requires the admin role".
void require_role(Role have, Role min) {
    if (have < min) throw ApiError::forbidden("requires the " + std::string(min.name()) + " role");
}

// No membership answers not found rather than forbidden, so the answer does not tell an outsider
// whether the team exists. A stored role that parse does not know is treated the same way.
Role team_role(Tx& tx, std::string_view team_id, std::string_view user_id) {
    auto text = tx.row("SELECT role FROM members WHERE team_id = ?1 AND user_id = ?2", Params{team_id, user_id},
                       [](const Row& r) { return r.text(0); });
    if (!text) throw ApiError::not_found();
    auto role = Role::parse(*text);
    if (!role) throw ApiError::not_found();
    return *role;
}

// The order of the checks decides the answer: a missing or deleted project and a non-member get
// not found, while a member whose role is too low gets forbidden.
ProjectAccess project_role(Tx& tx, std::string_view project_id, std::string_view user_id, Role min) {
    auto team = tx.row("SELECT team_id FROM projects WHERE id = ?1 AND deleted = 0", Params{project_id},
                       [](const Row& r) { return r.text(0); });
    if (!team) throw ApiError::not_found();
    const Role role = team_role(tx, *team, user_id);
    require_role(role, min);
    return {std::move(*team), role};
}

}  // namespace auth
}  // namespace zd
