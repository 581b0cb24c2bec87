// Chat: team chats, project comments and community-item comments in one `messages` table, with
// replies, mentions, edits, deletion, reports with automatic hiding, administrator moderation and
// mutes.
//
// The conversation core (access, body rules, the posting transaction, message rows and pages,
// live delivery) is a set of plain functions over an open transaction that throw ApiError, so the
// rules can be exercised without HTTP; the handlers wrap them with the caller, the body and the
// after-commit publication on the event bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "events.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "notify.hpp"
#include "openapi.hpp"
#include "routes/caller.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::chat {

using zd::auth::AuthUser;
using zd::auth::MaybeUser;

// Body limits.
inline constexpr std::size_t kBodyMax = 4000;
inline constexpr std::size_t kLinksMax = 10;
// Mention limits: names of 3-32 characters, at most 20 per message.
inline constexpr std::size_t kMentionMin = 3;
inline constexpr std::size_t kMentionMax = 32;
inline constexpr std::size_t kMentionsMax = 20;
// Longest project-comment anchor, in bytes.
inline constexpr std::size_t kAnchorMax = 128;
// History pages: default and largest size.
inline constexpr std::int64_t kPageDefault = 50;
inline constexpr std::int64_t kPageMax = 200;
// Report detail and moderation/mute reason limits, in characters.
inline constexpr std::size_t kReportDetailMax = 2000;
inline constexpr std::size_t kReasonMax = 500;
// Most reports the administrators' queue lists.
inline constexpr std::int64_t kReportQueueMax = 500;
// muted_until of a mute without end (2^62 - 1).
inline constexpr std::int64_t kMutedForever = 4611686018427387903LL;
// No team role (item conversations, the administrator path).
inline constexpr std::uint8_t kNoRole = 255;

inline constexpr std::string_view kReportReasons[] = {"spam", "offensive", "copyright", "malware", "broken", "other"};

// ---- records ----

enum class ChatScope { Team = 0, Project = 1, Item = 2 };
// "team", "project", "item".
std::string_view scope_name(ChatScope s) noexcept;
// Exactly one of the three names; none otherwise.
std::optional<ChatScope> parse_scope(std::string_view text) noexcept;

// What an access check found out about a conversation.
struct ScopeInfo {
    std::string title;
    std::optional<std::string> team_id;
    std::optional<std::string> item_author;
    std::uint8_t role = kNoRole;
};

struct MessageAuthor {
    std::string id;
    std::string username;
    std::string display_name;
    std::optional<std::string> avatar_url;
};

// A message as clients see it: the body is empty while deleted or hidden, the author null for a
// deleted account.
struct Message {
    std::string id;
    std::string scope;
    std::string scope_id;
    std::optional<MessageAuthor> author;
    std::string body;
    std::optional<std::string> anchor;
    std::optional<std::string> reply_to;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> edited_at;
    bool deleted = false;
    bool hidden = false;
};
// Declared key order (HTTP answers).
void to_json(nlohmann::ordered_json& j, const MessageAuthor& a);
void to_json(nlohmann::ordered_json& j, const Message& m);
// Sorted keys (bus events, socket answers).
void to_json(nlohmann::json& j, const MessageAuthor& a);
void to_json(nlohmann::json& j, const Message& m);

struct MessagePage {
    std::vector<Message> messages;  // oldest first
    bool has_more = false;
};
void to_json(nlohmann::ordered_json& j, const MessagePage& p);

// One row of the message select: the client view plus what only the server may look at.
struct MsgRow {
    Message message;
    std::string stored_body;  // also for deleted or hidden messages
    std::string author_id;    // also when the account is deleted
    std::optional<std::string> team_id;
};

struct PostReq {
    std::string body;
    std::optional<std::string> reply_to;
    std::optional<std::string> anchor;
    static constexpr std::string_view json_name = "PostReq";
    static auto fields() {
        return std::tuple{jsonutil::field("body", &PostReq::body), jsonutil::field("reply_to", &PostReq::reply_to),
                          jsonutil::field("anchor", &PostReq::anchor)};
    }
};

struct HistoryQuery {
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
    std::optional<std::int64_t> limit;
    static auto fields() {
        return std::tuple{jsonutil::field("before", &HistoryQuery::before), jsonutil::field("after", &HistoryQuery::after),
                          jsonutil::field("limit", &HistoryQuery::limit)};
    }
};

struct EditReq {
    std::string body;
    static constexpr std::string_view json_name = "EditReq";
    static auto fields() { return std::tuple{jsonutil::field("body", &EditReq::body)}; }
};

struct ReportReq {
    std::string reason;
    std::string detail;
    static constexpr std::string_view json_name = "ReportReq";
    static auto fields() {
        return std::tuple{jsonutil::field("reason", &ReportReq::reason), jsonutil::defaulted("detail", &ReportReq::detail)};
    }
};

struct ModerateReq {
    std::string action;
    std::string reason;
    static constexpr std::string_view json_name = "ModerateReq";
    static auto fields() {
        return std::tuple{jsonutil::field("action", &ModerateReq::action), jsonutil::defaulted("reason", &ModerateReq::reason)};
    }
};

struct MuteReq {
    bool muted = false;
    std::optional<std::int64_t> minutes;
    std::string reason;
    static constexpr std::string_view json_name = "MuteReq";
    static auto fields() {
        return std::tuple{jsonutil::field("muted", &MuteReq::muted), jsonutil::field("minutes", &MuteReq::minutes),
                          jsonutil::defaulted("reason", &MuteReq::reason)};
    }
};

struct ReportsQuery {
    std::optional<bool> all;
    static auto fields() { return std::tuple{jsonutil::field("all", &ReportsQuery::all)}; }
};

// One entry of the administrators' report queue; the message carries its stored body.
struct MessageReport {
    std::string id;
    Message message;
    std::string reporter;
    std::string reason;
    std::string detail;
    std::int64_t created_at = 0;
    bool resolved = false;
    std::optional<std::string> resolution;
};
void to_json(nlohmann::ordered_json& j, const MessageReport& r);

// The result of the posting transaction, consumed by deliver() after the commit.
struct Posted {
    Message message;
    std::vector<Pending> pending;  // one per notified user, ascending by user id
    std::optional<std::string> team_id;
};

// ---- body rules (pure) ----

// Trims, drops control characters but tab and line feed, keeps at most two line feeds in a row;
// then 1-4000 characters and at most 10 links, else 400.
std::string clean_body(std::string_view text);
// The distinct lower-cased names mentioned with "@", at most 20, in order of first appearance.
std::vector<std::string> mentions(std::string_view body);

// ---- access (inside the caller's transaction) ----

ScopeInfo resolve(Tx& tx, const AppState& state, ChatScope scope, std::string_view scope_id, const MaybeUser& caller);
ScopeInfo check_access(Tx& tx, const AppState& state, const MsgRow& row, const AuthUser& caller);
void require_can_post(Tx& tx, const AppState& state, std::string_view user_id);

// Seconds of the minute limit's retry-after: 60 / clamp(per_min, 1, 60) + 1.
std::uint64_t minute_retry_after(std::uint32_t per_min) noexcept;
// The author's posting limits over every conversation; 429 when one is reached.
void rate_check(Tx& tx, const AppState& state, std::string_view author_id, std::int64_t now);

// ---- message rows ----

// The message select; one of the endings below follows it directly.
inline constexpr std::string_view kMsgSelect =
    "SELECT m.id, m.scope, m.scope_id, m.author_id, u.username, u.display_name, a.avatar_sha, u.deleted_at, m.body, "
    "m.anchor, m.reply_to, m.created_at, m.edited_at, m.deleted, m.hidden, m.team_id FROM messages m JOIN users u ON "
    "u.id = m.author_id LEFT JOIN community_authors a ON a.user_id = m.author_id";

MsgRow map_msg(const Row& r);
// None when no message has the id.
std::optional<MsgRow> find_msg(Tx& tx, std::string_view id);
// 404 when no message has the id.
MsgRow load_msg(Tx& tx, std::string_view id);
// Page size: 50 when absent, else clamped to 1..200.
std::int64_t page_size(std::optional<std::int64_t> limit) noexcept;
MessagePage history(Tx& tx, ChatScope scope, std::string_view scope_id, const HistoryQuery& q);

// ---- posting ----

Posted post_tx(Tx& tx, const AppState& state, const AuthUser& caller, ChatScope scope, std::string_view scope_id,
               const PostReq& req);

// ---- live delivery (after commit) ----

struct Audience {
    BusScope scope;
    std::optional<std::string> project;
};
Audience audience_of(std::string_view scope, std::string_view scope_id, const std::optional<std::string>& team_id);
// Publishes the "message" event, then the notifications; returns the message.
Message deliver(const AppState& state, Posted posted);
void publish_update(const AppState& state, const Message& message, const std::optional<std::string>& team_id);

// ---- endpoint bodies ----

boost::asio::awaitable<MessagePage> get_history(AppState& state, MaybeUser caller, ChatScope scope, std::string scope_id,
                                                HistoryQuery query);
boost::asio::awaitable<Message> post(AppState& state, AuthUser caller, ChatScope scope, std::string scope_id, PostReq req);

// Database steps of the message and moderation endpoints (inside the caller's transaction).
struct Changed {
    Message message;
    std::optional<std::string> team_id;
};
Changed edit_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid, std::string_view body);
Changed delete_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid);
// The hidden message when this report crossed the threshold; none otherwise.
std::optional<Changed> report_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid,
                                 std::string_view reason, std::string_view detail);
std::vector<MessageReport> reports_tx(Tx& tx, bool all);
Changed moderate_tx(Tx& tx, const AuthUser& caller, std::string_view mid, std::string_view action,
                    std::string_view reason);
// The value muted_until gets: none lifts the mute. 400 "minutes must be positive".
std::optional<std::int64_t> mute_until(bool muted, std::optional<std::int64_t> minutes, std::int64_t now);
void mute_tx(Tx& tx, const AuthUser& caller, std::string_view uid, std::optional<std::int64_t> until, bool muted,
             std::string_view reason);

// ---- handlers ----

boost::asio::awaitable<http::Response> team_history(http::Ctx& ctx);
boost::asio::awaitable<http::Response> team_post(http::Ctx& ctx);
boost::asio::awaitable<http::Response> project_history(http::Ctx& ctx);
boost::asio::awaitable<http::Response> project_post(http::Ctx& ctx);
boost::asio::awaitable<http::Response> item_history(http::Ctx& ctx);
boost::asio::awaitable<http::Response> item_post(http::Ctx& ctx);
boost::asio::awaitable<http::Response> edit(http::Ctx& ctx);
boost::asio::awaitable<http::Response> delete_message(http::Ctx& ctx);
boost::asio::awaitable<http::Response> report(http::Ctx& ctx);
boost::asio::awaitable<http::Response> admin_reports(http::Ctx& ctx);
boost::asio::awaitable<http::Response> moderate(http::Ctx& ctx);
boost::asio::awaitable<http::Response> mute(http::Ctx& ctx);

// ---- API description ----

// Component schemas.
openapi::Schema message_author_schema();
openapi::Schema message_schema();
openapi::Schema message_page_schema();
openapi::Schema post_req_schema();
openapi::Schema edit_req_schema();
openapi::Schema report_req_schema();
openapi::Schema message_report_schema();
openapi::Schema moderate_req_schema();
openapi::Schema mute_req_schema();

#define ZD_CHAT_PATH(name)                                \
    struct path_##name {                                  \
        static openapi::Operation operation();            \
        static void schemas(openapi::SchemaList& out);    \
    }
ZD_CHAT_PATH(team_history);
ZD_CHAT_PATH(team_post);
ZD_CHAT_PATH(project_history);
ZD_CHAT_PATH(project_post);
ZD_CHAT_PATH(item_history);
ZD_CHAT_PATH(item_post);
ZD_CHAT_PATH(edit);
ZD_CHAT_PATH(delete);
ZD_CHAT_PATH(report);
ZD_CHAT_PATH(admin_reports);
ZD_CHAT_PATH(moderate);
ZD_CHAT_PATH(mute);
#undef ZD_CHAT_PATH

}  // namespace zd::routes::chat
