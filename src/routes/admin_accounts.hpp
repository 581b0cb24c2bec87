// Administrator tools for single accounts: verification and password-reset links handed to the
// administrator, re-enabling, deletion of another account, and the server statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "db.hpp"
#include "http/request.hpp"
#include "openapi.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::account {

inline constexpr std::int64_t kAdminVerifyTtlMs = 172800000;  // 48 hours
inline constexpr std::int64_t kAdminResetTtlMs = 86400000;    // 24 hours
inline constexpr std::int64_t kActiveWindowMs = 2592000000;   // 30 days
inline constexpr std::string_view kNoAddress = "the user has no email address";
inline constexpr std::string_view kDeleteYourself = "delete your own account from the account settings";

// A link handed to an administrator.
struct LinkResp {
    std::string url;
    std::string token;
    std::int64_t expires_at = 0;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const LinkResp& r);

// Issues a verify (reset = false) or reset link for the user inside the caller's transaction and
// audits it: 404 for a missing or deleted account, 400 for a verify link without an address.
// `creator` is the administrator (none from the command line).
LinkResp admin_link_tx(Tx& tx, const AppState& state, std::string_view user_id, bool reset,
                       std::optional<std::string_view> creator, std::string_view ip);

// Clears `disabled` of a live account and audits it; 404 for a missing or deleted account.
void enable_tx(Tx& tx, std::string_view user_id, std::string_view admin_id, std::string_view ip);

// The server statistics, in answer order.
struct Stats {
    std::int64_t users = 0;
    std::int64_t active_users_30d = 0;
    std::int64_t teams = 0;
    std::int64_t projects = 0;
    std::int64_t blobs = 0;
    std::int64_t blob_bytes = 0;
    std::int64_t community_items = 0;
    std::int64_t messages = 0;
    std::int64_t outbox_pending = 0;
    std::int64_t db_bytes = 0;

    static openapi::Schema compose();
};
void to_json(nlohmann::ordered_json& j, const Stats& s);

// The nine counts of one moment; accounts seen after `now_ms - 30 days` are active.
Stats stats_tx(Tx& tx, std::int64_t db_bytes, std::int64_t now_ms);

// POST /api/admin/users/{uid}/verify-link
boost::asio::awaitable<http::Response> admin_verify_link(http::Ctx& ctx);
// POST /api/admin/users/{uid}/reset-link
boost::asio::awaitable<http::Response> admin_reset_link(http::Ctx& ctx);
// POST /api/admin/users/{uid}/enable
boost::asio::awaitable<http::Response> admin_enable(http::Ctx& ctx);
// DELETE /api/admin/users/{uid}
boost::asio::awaitable<http::Response> admin_delete_user(http::Ctx& ctx);
// GET /api/admin/stats
boost::asio::awaitable<http::Response> stats(http::Ctx& ctx);

#define ZD_ADMIN_ACCOUNTS_DECL(name)                   \
    struct path_##name {                               \
        static openapi::Operation operation();         \
        static void schemas(openapi::SchemaList& out); \
    };
ZD_ADMIN_ACCOUNTS_DECL(admin_verify_link)
ZD_ADMIN_ACCOUNTS_DECL(admin_reset_link)
ZD_ADMIN_ACCOUNTS_DECL(admin_enable)
ZD_ADMIN_ACCOUNTS_DECL(admin_delete_user)
ZD_ADMIN_ACCOUNTS_DECL(stats)
#undef ZD_ADMIN_ACCOUNTS_DECL

}  // namespace zd::routes::account
