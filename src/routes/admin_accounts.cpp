#include "routes/admin_accounts.hpp"

#include "audit.hpp"
#include "lib.hpp"
#include "tokens.hpp"

namespace zd::routes::account {

LinkResp admin_link_tx(Tx& tx, const AppState& state, std::string_view user_id, bool reset,
                       std::optional<std::string_view> creator, std::string_view ip) {
    struct Target {
        std::optional<std::string> email;
        bool deleted = false;
    };
    auto target = tx.row("SELECT email, deleted_at FROM users WHERE id = ?1", Params{user_id},
                         [](const Row& r) { return Target{r.opt_text(0), r.opt_i64(1).has_value()}; });
    if (!target || target->deleted) throw ApiError::not_found();
    if (!reset && !target->email) throw ApiError::bad(std::string(kNoAddress));

    const auto kind = reset ? tokens::TokenKind::Reset : tokens::TokenKind::Verify;
    std::optional<std::string_view> email;
    if (target->email) email = *target->email;
    const tokens::IssuedToken issued = tokens::issue(tx, tokens::NewToken{.kind = kind,
                                                                          .user_id = user_id,
                                                                          .email = email,
                                                                          .note = "",
                                                                          .created_by = creator,
                                                                          .ttl_ms = reset ? kAdminResetTtlMs
                                                                                          : kAdminVerifyTtlMs});
    audit::log(tx, audit::AuditEvent{.user_id = creator,
                                     .action = reset ? "admin.reset_link" : "admin.verify_link",
                                     .target = user_id,
                                     .ip = ip});
    return LinkResp{tokens::link(*state.config, kind, issued.token), issued.token, issued.expires_at};
}

}  // namespace zd::routes::account
