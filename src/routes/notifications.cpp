/*
 * Serves the signed-in user's notification list and the marking of entries as read, and describes
 * both endpoints for the API document. Each handler first resolves the caller, then parses its
 * input, then passes a lambda to the database runner, which calls the matching _tx step with a
 * transaction. Both steps end by counting what is still unread on that same transaction, so the
 * number returned reflects the work just done. The schema functions at the end are written by hand
 * and have to follow the JSON that the handlers emit.
 */
#include "routes/notifications.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/caller.hpp"

namespace zd::routes::notifications {

using http::Ctx;
using http::Response;

NotificationPage list_tx(Tx& tx, std::string_view user_id, const ListQuery& q) {
    // Without a cursor the bound is the largest int64, so one SQL text serves the first page and
    // later ones. The comparison is strict: before = 1000 returns entries from 999 downwards.
    const std::int64_t before = q.before.value_or(std::numeric_limits<std::int64_t>::max());
    // An absent limit gives 50; a given one is forced into 1..200, so 0 or -5 becomes 1 and 1000
    // becomes 200.
    const std::int64_t limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, kPageMax) : kPageDefault;
    const bool unread_only = q.unread_only.value_or(false);
    NotificationPage page;
    // The deleted_at test sits in the ON clause, so a notification whose actor is deleted or
    // missing still comes back, with null actor columns. In the WHERE clause it would drop the
    // rows of deleted actors. Passing 0 as ?3 switches the unread filter off.
    page.items = tx.rows(
        "SELECT n.id, n.kind, n.created_at, n.read_at, u.username, u.display_name, n.scope, n.scope_id, n.message_id, "
        "n.title, n.excerpt FROM notifications n LEFT JOIN users u ON u.id = n.actor_id AND u.deleted_at IS NULL "
        "WHERE n.user_id = ?1 AND n.created_at < ?2 AND (?3 = 0 OR n.read_at IS NULL) ORDER BY n.created_at DESC "
        "LIMIT ?4",
        Params{user_id, before, unread_only ? 1 : 0, limit}, notify::map);
    page.unread = notify::unread(tx, user_id);
    return page;
}

// Exactly 500 ids pass and 501 fail, even when all is true. An empty id list counts as no list, so
// it needs all: true beside it.
void check_read(const ReadReq& req) {
    const bool all = req.all.value_or(false);
    const bool some = req.ids && !req.ids->empty();
    if (!all && !some) throw ApiError::bad("give ids or all: true");
    if (req.ids && req.ids->size() > kMaxIds) throw ApiError::bad("at most " + std::to_string(kMaxIds) + " ids");
}

// When all is true the ids are ignored. The read_at IS NULL condition keeps the first read time,
// so repeating a request changes nothing.
std::int64_t mark_read_tx(Tx& tx, std::string_view user_id, const ReadReq& req) {
    const std::int64_t now = db::now_ms();
    if (req.all.value_or(false)) {
        tx.exec("UPDATE notifications SET read_at = ?1 WHERE user_id = ?2 AND read_at IS NULL", Params{now, user_id});
    } else if (req.ids) {
        // The user_id condition means an id belonging to someone else matches no row; it is
        // skipped without an error, as is an unknown or repeated id.
        for (const auto& id : *req.ids)
            tx.exec("UPDATE notifications SET read_at = ?1 WHERE id = ?2 AND user_id = ?3 AND read_at IS NULL",
                    Params{now, id, user_id});
    }
    return notify::unread(tx, user_id);
}

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const auto caller = co_await require_user(ctx);
    const auto query = ctx.query<ListQuery>();
    // The lambda owns copies of the user id and the query, so it does not depend on the locals of
    // this coroutine.
    auto work = [uid = caller.user_id, query](Tx& tx) { return list_tx(tx, uid, query); };
    NotificationPage page = co_await ctx.state.db.run(std::move(work));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto items = nlohmann::ordered_json::array();
    for (const auto& n : page.items) items.push_back(n);
    out["items"] = std::move(items);
    out["unread"] = page.unread;
    co_return Response::json(200, out);
}

boost::asio::awaitable<Response> mark_read(Ctx& ctx) {
    const auto caller = co_await require_user(ctx);
    auto req = co_await ctx.json_body<ReadReq>();
    // Refuses a bad request before any database work is queued.
    check_read(req);
    auto work = [uid = caller.user_id, req = std::move(req)](Tx& tx) { return mark_read_tx(tx, uid, req); };
    const std::int64_t unread = co_await ctx.state.db.run(std::move(work));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["unread"] = unread;
    co_return Response::json(200, out);
}

// ---- API description ----

openapi::Schema actor_schema() {
    return openapi::object().req("username", openapi::str()).req("display_name", openapi::str());
}

openapi::Schema notification_schema() {
    return openapi::object()
        .req("id", openapi::str())
        .req("kind", openapi::str().desc("`mention`, `reply`, `project_comment`, `item_comment` or `team_added`."))
        .req("created_at", openapi::int64())
        .opt("read_at", openapi::int64_or_null())
        .opt("actor", openapi::nullable_ref("Actor"))
        .opt("scope", openapi::str_or_null())
        .opt("scope_id", openapi::str_or_null())
        .opt("message_id", openapi::str_or_null())
        .req("title", openapi::str().desc("Name of the team / project / item."))
        .req("excerpt", openapi::str());
}

namespace {

openapi::Schema page_schema() {
    return openapi::object()
        .req("items", openapi::array(openapi::ref("Notification")).desc("Newest first."))
        .req("unread", openapi::int64());
}

// Both fields are optional in the schema; the rule that one of them must be given lives in
// check_read.
openapi::Schema read_req_schema() {
    auto ids = openapi::array(openapi::str()).or_null();
    return openapi::object().opt("ids", std::move(ids)).opt("all", openapi::boolean().or_null());
}

openapi::Schema unread_schema() { return openapi::object().req("unread", openapi::int64()); }

}  // namespace

void seed_schemas(openapi::SchemaList& out) {
    out.emplace_back("Actor", actor_schema());
    out.emplace_back("Notification", notification_schema());
    out.emplace_back("Actor", actor_schema());
}

openapi::Operation path_list::operation() {
    // The limit text repeats kPageDefault and kPageMax by hand, so change them together.
    return openapi::Operation("list")
        .query("unread_only", openapi::boolean().or_null())
        .query("before", openapi::int64_or_null(), false, "Older than this time (unix ms).")
        .query("limit", openapi::int64_or_null(), false, "1..200, default 50.")
        .respond_ref("200", "NotificationPage")
        .respond_ref("401", "ErrorBody")
        .bearer_auth();
}
// The page schema refers to Notification, which refers to Actor, so all three are registered for
// the references to resolve.
void path_list::schemas(openapi::SchemaList& out) {
    out.emplace_back("NotificationPage", page_schema());
    out.emplace_back("Notification", notification_schema());
    out.emplace_back("Actor", actor_schema());
    ErrorBody::schemas(out);
}

openapi::Operation path_mark_read::operation() {
    return openapi::Operation("mark_read")
        .json_body("ReadReq")
        .respond_ref("200", "UnreadResp")
        .respond_ref("400", "ErrorBody")
        .bearer_auth();
}
void path_mark_read::schemas(openapi::SchemaList& out) {
    out.emplace_back("ReadReq", read_req_schema());
    out.emplace_back("UnreadResp", unread_schema());
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::notifications
