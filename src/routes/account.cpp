#include "routes/account.hpp"

#include "../auth.hpp"
#include "config.hpp"
#include "error.hpp"
#include "tokens.hpp"
#include "unicode.hpp"

namespace zd::routes::account {

namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::int64_t kVerifyTtlMs = 172800000;  // 48 hours

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses (internationalised mail)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

// dot-atom: atoms of atext joined by single dots.
bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (char c : s) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        prev = c;
    }
    return true;
}

// Host name labels: letters, digits, hyphens (or non-ASCII), 1-63 bytes, no hyphen at either end.
bool is_domain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

bool valid_email(std::string_view text) {
    const std::string_view s = unicode::trim_white_space(text);
    const std::size_t at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || s.size() > kMaxEmailBytes) return false;
    const std::string_view domain = s.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || s.ends_with('.')) return false;
    if (!unicode::is_valid_utf8(s)) return false;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto d = unicode::decode(s, pos);
        const char32_t c = d.cp;
        if (unicode::is_white_space(c) || unicode::is_control(c) || c == U',' || c == U';' || c == U'<' || c == U'>')
            return false;
        pos += d.len;
    }
    // Only a bare mailbox remains possible here: local part and host name.
    return is_dot_atom(s.substr(0, at)) && is_domain(domain);
}

std::string normalize_email(std::string_view text) {
    const std::string_view trimmed = unicode::trim_white_space(text);
    if (!valid_email(trimmed)) throw ApiError::bad("invalid email");
    return std::string(trimmed);
}

bool user_locale_cs(Tx& tx, std::string_view user_id) {
    auto locale = tx.row("SELECT locale FROM user_settings WHERE user_id = ?1", Params{user_id},
                         [](const Row& r) { return r.opt_text(0); });
    return locale && *locale && **locale == "cs";
}

bool send_verification(Tx& tx, const Config& config, std::string_view user_id) {
    // Without SMTP the server sends no mail at all: nothing is read or issued.
    if (!config.smtp) return false;
    // This build has no mail outbox yet, so a configured relay cannot be served either: report
    // that nothing was queued rather than failing the caller (registration ignores the answer,
    // and a token issued without its mail would be useless).
    // MAIL OUTBOX: with the outbox, look the user up ("no row" is not_found, no address gives
    // false), issue a verify token for 48 hours (tokens::issue), build the link with
    // tokens::link and queue mail::verify_mail in the user's language (user_locale_cs) in this
    // transaction, then return true.
    (void)tx;
    (void)user_id;
    return false;
}

}  // namespace zd::routes::account
