// The notification store: rows written inside the transaction of the action that causes them,
// and pushed live on the event bus only after that transaction committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db.hpp"

namespace zd {

class Bus;

struct Actor {
    std::string username;
    std::string display_name;
};

// A notification as clients see it; written with all ten keys, nulls included.
struct Notification {
    std::string id;
    std::string kind;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> read_at;
    std::optional<Actor> actor;
    std::optional<std::string> scope;
    std::optional<std::string> scope_id;
    std::optional<std::string> message_id;
    std::string title;
    std::string excerpt;
};

// In declaration order (HTTP answers).
void to_json(nlohmann::ordered_json& j, const Actor& a);
void to_json(nlohmann::ordered_json& j, const Notification& n);
// Keys sorted by name (the live push).
void to_json(nlohmann::json& j, const Actor& a);
void to_json(nlohmann::json& j, const Notification& n);

// Written in a transaction, not yet pushed. Holds copies of every text.
struct Pending {
    Notification notification;
    std::string user_id;      // the recipient
    std::int64_t unread = 0;  // the recipient's unread count right after the insert
};

// The input of notify::insert; texts are borrowed from the caller.
struct NewNotification {
    std::string_view user_id;
    std::string_view kind;
    std::optional<std::string_view> actor_id = std::nullopt;
    std::optional<std::string_view> scope = std::nullopt;
    std::optional<std::string_view> scope_id = std::nullopt;
    std::optional<std::string_view> message_id = std::nullopt;
    std::string_view title;
    std::string_view excerpt;
};

namespace notify {

// Every user keeps at most this many notifications.
inline constexpr std::int64_t kKeepPerUser = 500;
inline constexpr std::size_t kExcerptMax = 140;

// Inserts the row, trims the recipient to the newest 500, looks the actor up and counts unread.
Pending insert(Tx& tx, const NewNotification& n);
// White_Space runs collapsed to one blank, trimmed; over 140 characters: 139 and "…".
std::string excerpt(std::string_view text);
// The user's unread count.
std::int64_t unread(Tx& tx, std::string_view user_id);
// Reads the eleven columns of the notification select (id, kind, created_at, read_at,
// actor username, actor display_name, scope, scope_id, message_id, title, excerpt).
Notification map(const Row& row);
// After commit: one {"notification","type":"notification","unread"} event per Pending, in list
// order, to the recipient's user scope. Never fails.
void publish(const Bus& bus, std::vector<Pending> pending);

}  // namespace notify
}  // namespace zd
