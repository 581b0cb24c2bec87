/*
 * Lets server administrators hand out account links, enable or delete accounts, and read server
 * totals. A handler first identifies the caller, then refuses anyone who is not an administrator,
 * and after that hands a job to the database. The rules sit in the functions that take a Tx: they
 * work inside a transaction owned by their caller, and a refusal is an ApiError thrown out of it.
 * Link issuing and enabling write their audit row in the same transaction as the change, so the
 * two stand or fall together.
 */
#include "routes/admin_accounts.hpp"

#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/account_data.hpp"
#include "routes/admin.hpp"
#include "routes/caller.hpp"
#include "tokens.hpp"

namespace zd::routes::account {

using http::Ctx;
using http::Response;

namespace {


// Reads column 0 of the first row; the fallback of 0 covers a query that yields no row. It does
// not cover an SQL NULL, so an aggregate that can be NULL has to deal with that in its own SQL.
std::int64_t count(Tx& tx, std::string_view sql, const Params& params = {}) {
    return tx.row(sql, params, [](const Row& r) { return r.i64(0); }).value_or(0);
}

// Common body of the two link handlers; `reset` selects the kind of token. The administrator check
// comes before the database job, so an ordinary user gets the same refusal whether or not the uid
// exists.
boost::asio::awaitable<Response> link(Ctx& ctx, bool reset) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    require_admin(user);
    const AppState* st = &ctx.state;
    // The job owns copies of the strings and holds the application state by pointer, so the state
    // must outlive the job.
    auto work = [st, reset, uid, admin_id = user.user_id, ip = user.ip](Tx& tx) {
        return admin_link_tx(tx, *st, uid, reset, admin_id, ip);
    };
    LinkResp out = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(out));
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
void to_json(nlohmann::ordered_json& j, const LinkResp& r) {
    j = nlohmann::ordered_json::object();
    j["url"] = r.url;
    j["token"] = r.token;
    j["expires_at"] = r.expires_at;
}

openapi::Schema LinkResp::compose() {
    return openapi::object().req("url", openapi::str()).req("token", openapi::str()).req("expires_at", openapi::int64());
}

// Both refusals come before the first write, so a refused call leaves neither a token nor an audit
// row.
LinkResp admin_link_tx(Tx& tx, const AppState& state, std::string_view user_id, bool reset,
                       std::optional<std::string_view> creator, std::string_view ip) {
    struct Target {
        std::optional<std::string> email;
        bool deleted = false;
    };
    // Two levels of absence are kept apart: no row gives an empty `target`, while a row with a
    // NULL email gives a Target without an address.
    auto target = tx.row("SELECT email, deleted_at FROM users WHERE id = ?1", Params{user_id},
                         [](const Row& r) { return Target{r.opt_text(0), r.opt_i64(1).has_value()}; });
    if (!target || target->deleted) throw ApiError::not_found();
    // A reset link goes to the administrator and so works for an account without an address; a
    // verify link has nothing to confirm in that case.
    if (!reset && !target->email) throw ApiError::bad(std::string(kNoAddress));

    const auto kind = reset ? tokens::TokenKind::Reset : tokens::TokenKind::Verify;
    // This view points into `target`, which therefore has to stay alive and unchanged until the
    // token is issued.
    std::optional<std::string_view> email;
    if (target->email) email = *target->email;
    const tokens::IssuedToken issued = tokens::issue(tx, tokens::NewToken{.kind = kind,
                                                                          .user_id = user_id,
                                                                          .email = email,
                                                                          .note = "",
                                                                          .created_by = creator,
                                                                          .ttl_ms = reset ? kAdminResetTtlMs
                                                                                          : kAdminVerifyTtlMs});
    // The acting administrator is the event's user and the affected account is its target. With no
    // creator the row is written without a user.
    audit::log(tx, audit::AuditEvent{.user_id = creator,
                                     .action = reset ? "admin.reset_link" : "admin.verify_link",
                                     .target = user_id,
                                     .ip = ip});
    return LinkResp{tokens::link(*state.config, kind, issued.token), issued.token, issued.expires_at};
}

// The WHERE clause makes a missing and a deleted account look alike: no row changes and the answer
// is 404. SQLite counts matched rows even if the value stays the same, so enabling an enabled
// account succeeds and is audited again. Sessions are not touched here.
void enable_tx(Tx& tx, std::string_view user_id, std::string_view admin_id, std::string_view ip) {
    if (tx.exec("UPDATE users SET disabled = 0 WHERE id = ?1 AND deleted_at IS NULL", Params{user_id}) == 0)
        throw ApiError::not_found();
    audit::log(tx, audit::AuditEvent{.user_id = admin_id, .action = "admin.enable_user", .target = user_id, .ip = ip});
}

void to_json(nlohmann::ordered_json& j, const Stats& s) {
    j = nlohmann::ordered_json::object();
    j["users"] = s.users;
    j["active_users_30d"] = s.active_users_30d;
    j["teams"] = s.teams;
    j["projects"] = s.projects;
    j["blobs"] = s.blobs;
    j["blob_bytes"] = s.blob_bytes;
    j["community_items"] = s.community_items;
    j["messages"] = s.messages;
    j["outbox_pending"] = s.outbox_pending;
    j["db_bytes"] = s.db_bytes;
}

// These names repeat the keys written by to_json, so a new figure has to be added in both places,
// or the description and the answer drift apart.
openapi::Schema Stats::compose() {
    auto s = openapi::object();
    for (const char* name : {"users", "active_users_30d", "teams", "projects", "blobs", "blob_bytes", "community_items",
                             "messages", "outbox_pending", "db_bytes"})
        s = std::move(s).req(name, openapi::int64());
    return s;
}

// The file size and the clock come in as arguments, so the result depends on nothing but them and
// the database contents.
Stats stats_tx(Tx& tx, std::int64_t db_bytes, std::int64_t now_ms) {
    Stats s;
    s.users = count(tx, "SELECT COUNT(*) FROM users WHERE deleted_at IS NULL");
    // A NULL last_seen_at fails the comparison, so an account that was never seen is left out. The
    // bound itself is excluded as well.
    s.active_users_30d = count(tx, "SELECT COUNT(*) FROM users WHERE deleted_at IS NULL AND last_seen_at > ?1",
                               Params{now_ms - kActiveWindowMs});
    // A team without members is a deleted account's, whose rows are being removed.
    s.teams = count(tx, "SELECT COUNT(*) FROM teams t WHERE EXISTS (SELECT 1 FROM members m WHERE m.team_id = t.id)");
    s.projects = count(tx, "SELECT COUNT(*) FROM projects WHERE deleted = 0");
    s.blobs = count(tx, "SELECT COUNT(*) FROM blobs");
    // SUM over an empty table is NULL in SQL, hence the COALESCE to 0.
    s.blob_bytes = count(tx, "SELECT COALESCE(SUM(size), 0) FROM blobs");
    s.community_items = count(tx, "SELECT COUNT(*) FROM community_items WHERE status <> 'deleted'");
    s.messages = count(tx, "SELECT COUNT(*) FROM messages WHERE deleted = 0");
    // Unsent mail stops counting as pending at eight attempts: a row with attempts = 7 is counted,
    // one with 8 is not.
    s.outbox_pending = count(tx, "SELECT COUNT(*) FROM mail_outbox WHERE sent_at IS NULL AND attempts < 8");
    s.db_bytes = db_bytes;
    return s;
}

boost::asio::awaitable<Response> admin_verify_link(Ctx& ctx) { return link(ctx, false); }

boost::asio::awaitable<Response> admin_reset_link(Ctx& ctx) { return link(ctx, true); }

boost::asio::awaitable<Response> admin_enable(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    require_admin(user);
    auto work = [uid, admin_id = user.user_id, ip = user.ip](Tx& tx) { enable_tx(tx, uid, admin_id, ip); };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(204);
}

// Deletion has two stages: the transaction returns a DeletedAccount, and finish_deletion then
// works from it. If the first stage throws, the second does not run.
boost::asio::awaitable<Response> admin_delete_user(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    require_admin(user);
    // Checked before any database work of the deletion, so administrators cannot remove the
    // account they are acting with.
    if (uid == user.user_id) throw ApiError::bad(std::string(kDeleteYourself));
    auto work = [uid, admin_id = user.user_id, ip = user.ip](Tx& tx) { return delete_account_tx(tx, uid, admin_id, ip); };
    const DeletedAccount deleted = co_await ctx.state.db.run(std::move(work));
    co_await finish_deletion(ctx.state, deleted);
    co_return Response::empty(204);
}

// The size is fetched before the counting transaction starts, so db_bytes and the counts may
// belong to slightly different moments.
boost::asio::awaitable<Response> stats(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    require_admin(user);
    const std::int64_t size = co_await ctx.state.db.size_bytes();
    auto work = [size](Tx& tx) { return stats_tx(tx, size, db::now_ms()); };
    Stats s = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, nlohmann::ordered_json(s));
}

openapi::Operation path_admin_verify_link::operation() {
    return openapi::Operation("admin_verify_link")
        .respond_ref("200", "LinkResp")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
// Adds each schema that operation() refers to by name. The reset operation adds LinkResp too, so a
// list that collects both receives that entry twice.
void path_admin_verify_link::schemas(openapi::SchemaList& out) {
    out.emplace_back("LinkResp", LinkResp::compose());
    ErrorBody::schemas(out);
}

openapi::Operation path_admin_reset_link::operation() {
    return openapi::Operation("admin_reset_link")
        .respond_ref("200", "LinkResp")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
void path_admin_reset_link::schemas(openapi::SchemaList& out) {
    out.emplace_back("LinkResp", LinkResp::compose());
    ErrorBody::schemas(out);
}

openapi::Operation path_admin_enable::operation() {
    return openapi::Operation("admin_enable").respond("204").respond_ref("403", "ErrorBody").bearer_auth();
}
// A 204 answer has no body, which leaves the error body as the one schema to add.
void path_admin_enable::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_admin_delete_user::operation() {
    return openapi::Operation("admin_delete_user")
        .respond("204")
        .respond_ref("403", "ErrorBody")
        .respond_ref("409", "ErrorBody")
        .bearer_auth();
}
void path_admin_delete_user::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_stats::operation() {
    return openapi::Operation("stats").respond_ref("200", "Stats").respond_ref("403", "ErrorBody").bearer_auth();
}
void path_stats::schemas(openapi::SchemaList& out) {
    out.emplace_back("Stats", Stats::compose());
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::account
