// Account self-service: address normalisation, the mail language and the verification mail.
#pragma once

#include <string>
#include <string_view>

#include "db.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::account {

// The address trimmed of White_Space, letter case kept; 400 "invalid email" when the address
// check refuses it.
std::string normalize_email(std::string_view text);

// Whether the user's mails are Czech (user_settings.locale is exactly "cs").
bool user_locale_cs(Tx& tx, std::string_view user_id);

// Issues a verify token (48 hours) for the user's address and queues the verification mail in the
// user's language, inside the caller's transaction; whether a mail was queued. False without any
// database work while mail is disabled, false for a user without address; 404 for no such user.
bool send_verification(Tx& tx, const AppState& state, std::string_view user_id);

}  // namespace zd::routes::account
