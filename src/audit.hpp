// The audit log: one append-only row per security-relevant or administrative action, written in
// the same transaction as the action so both commit or roll back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db.hpp"

namespace zd::audit {

// The row to write. Actions join an area and a verb with a dot ("project.create").
struct AuditEvent {
    std::optional<std::string_view> user_id = std::nullopt;
    std::optional<std::string_view> team_id = std::nullopt;
    std::string_view action;
    std::optional<std::string_view> target = std::nullopt;
    std::string_view ip;
    std::optional<std::string> detail = std::nullopt;
};

// One listed row.
struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::optional<std::string> user_id;
    std::optional<std::string> username;
    std::optional<std::string> team_id;
    std::string action;
    std::optional<std::string> target;
    std::optional<std::string> ip;
    std::optional<std::string> detail;
};

// Written with all nine keys, nulls included, in declaration order.
void to_json(nlohmann::ordered_json& j, const AuditEntry& e);

// All rows, newest first; ?1 the limit.
inline constexpr std::string_view kListAllSql =
    "SELECT a.id, a.at, a.user_id, u.username, a.team_id, a.action, a.target, a.ip, a.detail FROM audit a "
    "LEFT JOIN users u ON u.id = a.user_id ORDER BY a.id DESC LIMIT ?1";
// One team's rows, newest first; ?1 the team id, ?2 the limit.
inline constexpr std::string_view kListTeamSql =
    "SELECT a.id, a.at, a.user_id, u.username, a.team_id, a.action, a.target, a.ip, a.detail FROM audit a "
    "LEFT JOIN users u ON u.id = a.user_id WHERE a.team_id = ?1 ORDER BY a.id DESC LIMIT ?2";

inline constexpr std::string_view kLoginFailed = "auth.login_failed";

// A failed sign-in stores at most this many characters of the name that was typed: the name is
// unvalidated client input and must not let one request grow the log without bound.
inline constexpr std::size_t kLoginFailedTargetMax = 64;

// Appends one row with at = now. A database failure throws, which fails the whole action.
// The target of an "auth.login_failed" row is cut to kLoginFailedTargetMax characters.
void log(Tx& tx, const AuditEvent& event);
// The "auth.login_failed" row: the found account (none for an unknown name), the typed name
// cut to its first kLoginFailedTargetMax characters, and the client IP.
void login_failed(Tx& tx, std::optional<std::string_view> user_id, std::string_view username, std::string_view ip);
// Reads the nine columns of the listing queries.
AuditEntry map(const Row& row);

}  // namespace zd::audit
