// Administrator tools for single accounts: verification and password-reset links handed to the
// administrator (the command line's `admin verify-link` and `admin reset-link` use them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::account {

inline constexpr std::int64_t kAdminVerifyTtlMs = 172800000;  // 48 hours
inline constexpr std::int64_t kAdminResetTtlMs = 86400000;    // 24 hours
inline constexpr std::string_view kNoAddress = "the user has no email address";

// A link handed to an administrator.
struct LinkResp {
    std::string url;
    std::string token;
    std::int64_t expires_at = 0;
};

// Issues a verify (reset = false) or reset link for the user inside the caller's transaction and
// audits it: 404 for a missing or deleted account, 400 for a verify link without an address.
// `creator` is the administrator (none from the command line).
LinkResp admin_link_tx(Tx& tx, const AppState& state, std::string_view user_id, bool reset,
                       std::optional<std::string_view> creator, std::string_view ip);

}  // namespace zd::routes::account
