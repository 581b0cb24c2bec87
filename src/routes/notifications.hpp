// The signed-in user's notifications: the newest-first listing and marking them read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "notify.hpp"
#include "openapi.hpp"

namespace zd::routes::notifications {

inline constexpr std::int64_t kPageDefault = 50;
inline constexpr std::int64_t kPageMax = 200;
inline constexpr std::size_t kMaxIds = 500;

struct ListQuery {
    std::optional<bool> unread_only;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> limit;
    static auto fields() {
        return std::tuple{jsonutil::field("unread_only", &ListQuery::unread_only),
                          jsonutil::field("before", &ListQuery::before), jsonutil::field("limit", &ListQuery::limit)};
    }
};

struct NotificationPage {
    std::vector<Notification> items;
    std::int64_t unread = 0;
};

struct ReadReq {
    std::optional<std::vector<std::string>> ids;
    std::optional<bool> all;
    static constexpr std::string_view json_name = "ReadReq";
    static auto fields() {
        return std::tuple{jsonutil::field("ids", &ReadReq::ids), jsonutil::field("all", &ReadReq::all)};
    }
};

// ---- database steps ----

// One page, newest first, with the user's whole unread count.
NotificationPage list_tx(Tx& tx, std::string_view user_id, const ListQuery& q);
// 400 "at most 500 ids" / "give ids or all: true"; nothing touches the database.
void check_read(const ReadReq& req);
// Marks the named (or all) unread notifications of the user read; the remaining unread count.
std::int64_t mark_read_tx(Tx& tx, std::string_view user_id, const ReadReq& req);

// ---- handlers ----

// GET /api/notifications
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// POST /api/notifications/read
boost::asio::awaitable<http::Response> mark_read(http::Ctx& ctx);

// ---- API description ----

openapi::Schema actor_schema();
openapi::Schema notification_schema();
// The records pushed over the user socket: ("Actor", "Notification", "Actor") in the order the
// document assembly seeds them.
void seed_schemas(openapi::SchemaList& out);

struct path_list {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_mark_read {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::notifications
