// Administration: health and public configuration, the administrator bootstrap, the user list
// with disabling, and the server-wide audit listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "../auth.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "openapi.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::admin {

inline constexpr std::string_view kPasswordEnv = "ZD_REVEV_ADMIN_PASSWORD";
inline constexpr std::string_view kAdminsOnly = "server administrators only";
inline constexpr std::string_view kNotYourself = "you cannot disable yourself";
inline constexpr std::string_view kEmailTaken = "this email belongs to another account";
// Server-wide audit listing: rows without a "limit", and the largest page.
inline constexpr std::int64_t kAuditDefault = 200;
inline constexpr std::int64_t kAuditMax = 5000;

// GET /api/health: {"ok","version","db","mail"}; 200 when the database answers, else 503.
boost::asio::awaitable<http::Response> health(http::Ctx& ctx);
// GET /api/config/public: the ten public settings.
boost::asio::awaitable<http::Response> public_config(http::Ctx& ctx);

// ---- administrator bootstrap ----
//
// These run outside the server's runtime (at start-up, before anything is bound, and in the
// `admin` commands), so they block the calling thread, the Argon2 hash included; the database
// work goes through Db::run_sync, one transaction each, never holding the connection while
// hashing.

// ZD_REVEV_ADMIN_PASSWORD when it is set and valid UTF-8 (possibly empty); none otherwise.
std::optional<std::string> env_password();
// 18 random bytes as unpadded base64url: 24 characters.
std::string generate_password();

// Whether an existing account of the name may be made an administrator.
enum class Promote { Allowed, Never };

// Creates the administrator, or (Promote::Allowed) promotes the live account of that name with
// the new password, re-enabling it and revoking its existing sessions. True when created. A
// deleted account's name is refused (409) rather than revived; with Promote::Never so is any
// existing account.
bool create_admin(AppState& state, std::string_view username, std::string_view password,
                  Promote promote = Promote::Allowed);

// Start-up bootstrap of `admin_user` with ZD_REVEV_ADMIN_PASSWORD: creates the account when no
// account holds the name; leaves an existing administrator alone; never promotes an ordinary or
// deleted account (a warning is logged and start-up goes on).
void bootstrap_admin(AppState& state);

struct BootstrapOutcome {
    enum class Kind { AlreadyAdmin, CreatedFromEnv, CreatedGenerated };
    Kind kind = Kind::AlreadyAdmin;
    // Only for CreatedGenerated.
    std::string password;
};
// `admin bootstrap USER [--email E]`.
BootstrapOutcome bootstrap_cli(AppState& state, std::string_view username, std::optional<std::string_view> email);


// ---- user list and disabling ----

struct AdminUser {
    User user;
    bool disabled = false;
    std::optional<std::int64_t> last_seen_at;
    bool deleted = false;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
// The nine User keys inline, then disabled, last_seen_at, deleted.
void to_json(nlohmann::ordered_json& j, const AdminUser& u);

// Every account, live ones first, each group by user name.
std::vector<AdminUser> list_users(Tx& tx);
// Sets `disabled`, revokes every session and writes "admin.disable_user"; 404 for no account.
void disable_user_in(Tx& tx, std::string_view uid, std::string_view admin_id, std::string_view ip);
// 200 without a limit, else clamped to 1..5000.
std::int64_t audit_limit(std::optional<std::int64_t> limit);

// GET /api/admin/users
boost::asio::awaitable<http::Response> users(http::Ctx& ctx);
// POST /api/admin/users/{uid}/disable
boost::asio::awaitable<http::Response> disable_user(http::Ctx& ctx);
// GET /api/admin/audit
boost::asio::awaitable<http::Response> audit(http::Ctx& ctx);

// API description.
struct path_health {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_public_config {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_users {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_disable_user {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_audit {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::admin
