#include "routes/account.hpp"

#include "../auth.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "mail.hpp"
#include "error.hpp"
#include "tokens.hpp"
#include "unicode.hpp"

namespace zd::routes::account {

namespace {

constexpr std::int64_t kVerifyTtlMs = 172800000;  // 48 hours

}  // namespace

std::string normalize_email(std::string_view text) {
    const std::string_view trimmed = unicode::trim_white_space(text);
    if (!mail::valid_email(trimmed)) throw ApiError::bad("invalid email");
    return std::string(trimmed);
}

bool user_locale_cs(Tx& tx, std::string_view user_id) {
    auto locale = tx.row("SELECT locale FROM user_settings WHERE user_id = ?1", Params{user_id},
                         [](const Row& r) { return r.opt_text(0); });
    return locale && *locale && **locale == "cs";
}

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
    nt.email = *account->email;
    nt.created_by = user_id;
    nt.ttl_ms = kVerifyTtlMs;
    const tokens::IssuedToken issued = tokens::issue(tx, nt);
    const bool cs = user_locale_cs(tx, user_id);
    const std::string link = tokens::link(*state.config, tokens::TokenKind::Verify, issued.token);
    OutMail m = mail::verify_mail(*state.config, *account->email, account->username, link, cs);
    return mail::enqueue(tx, state, "verify", user_id, std::move(m));
}

}  // namespace zd::routes::account
