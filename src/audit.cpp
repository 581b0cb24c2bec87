/*
 * Appends rows to the audit table and turns listed rows back into JSON. A writer calls log, or
 * login_failed, which fills an event and passes it to log; both write in the caller's transaction.
 * On the way out, map reads a row of the listing queries into an AuditEntry, and to_json writes
 * that entry.
 */
#include "audit.hpp"

#include <nlohmann/json.hpp>

#include "unicode.hpp"

namespace zd::audit {

namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The first `max` characters of `text`, never cutting a character in two.
std::string_view first_chars(std::string_view text, std::size_t max) {
    // Steps by whole characters, so 70 typed two-byte letters with a limit of 64 stop at byte 128.
    // The result is a view into the caller's text.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max && pos < text.size(); ++n) pos += unicode::decode(text, pos).len;
    return text.substr(0, pos);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AuditEntry& e) {
    j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    j["at"] = e.at;
    j["user_id"] = opt(e.user_id);
    j["username"] = opt(e.username);
    j["team_id"] = opt(e.team_id);
    j["action"] = e.action;
    j["target"] = opt(e.target);
    j["ip"] = opt(e.ip);
    j["detail"] = opt(e.detail);
}

void log(Tx& tx, const AuditEvent& event) {
    std::optional<std::string_view> target = event.target;
    // Whoever writes a failed sign-in, the typed name is stored bounded.
    if (target && event.action == kLoginFailed) target = first_chars(*target, kLoginFailedTargetMax);
    tx.exec("INSERT INTO audit (at, user_id, team_id, action, target, ip, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            Params{db::now_ms(), event.user_id, event.team_id, event.action, target, event.ip, event.detail});
}

void login_failed(Tx& tx, std::optional<std::string_view> user_id, std::string_view username, std::string_view ip) {
    log(tx, AuditEvent{.user_id = user_id, .action = kLoginFailed, .target = username, .ip = ip});
}

// Column numbers follow the SELECT lists of kListAllSql and kListTeamSql; a change to their order
// must be made here too.
AuditEntry map(const Row& row) {
    AuditEntry e;
    e.id = row.i64(0);
    e.at = row.i64(1);
    e.user_id = row.opt_text(2);
    e.username = row.opt_text(3);
    e.team_id = row.opt_text(4);
    e.action = row.text(5);
    e.target = row.opt_text(6);
    e.ip = row.opt_text(7);
    e.detail = row.opt_text(8);
    return e;
}

}  // namespace zd::audit
