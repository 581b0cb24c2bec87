// Account self-service. For now: the e-mail address rule and the verification mail entry point.
#pragma once

#include <string>
#include <string_view>

#include "db.hpp"

namespace zd {
struct Config;
}

namespace zd::routes::account {

// The address trimmed of White_Space, letter case kept; 400 "invalid email" when the address
// check refuses it.
std::string normalize_email(std::string_view text);

// The address check: a bare mailbox, at most 254 bytes, a dotted domain after the last "@", no
// white space, controls, ",", ";", "<" or ">". Looks at the trimmed text.
bool valid_email(std::string_view text);

// Whether the user's mails are Czech (user_settings.locale is exactly "cs").
bool user_locale_cs(Tx& tx, std::string_view user_id);

// Issues a verify token for the user's address and queues the verification mail, inside the
// caller's transaction; whether a mail was queued. False without any database work while mail
// is not configured.
bool send_verification(Tx& tx, const Config& config, std::string_view user_id);

}  // namespace zd::routes::account
