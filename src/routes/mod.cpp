/*
 * Maps URL paths and methods to the handlers of the route modules and hands the result out as
 * three separate routers: the JSON API, the account pages and the public share routes. Nothing is
 * handled here except the API description, which openapi_serve wraps into a response. Placeholders
 * such as {tid} are the names handlers use to fetch path parameters, so a rename must be made on
 * both sides. The URL prefix does not reliably tell the module: paths under /api/admin lead to
 * account, admin and chat.
 */
#include "routes/mod.hpp"

#include "openapi.hpp"
#include "routes/account.hpp"
#include "routes/account_data.hpp"
#include "routes/admin.hpp"
#include "routes/admin_accounts.hpp"
#include "routes/auth.hpp"
#include "routes/blobs.hpp"
#include "routes/library.hpp"
#include "routes/profiles.hpp"
#include "routes/chat.hpp"
#include "routes/community_read.hpp"
#include "routes/community_publish.hpp"
#include "routes/community_social.hpp"
#include "routes/notifications.hpp"
#include "routes/pages.hpp"
#include "routes/projects.hpp"
#include "routes/shares.hpp"
#include "routes/teams.hpp"
#include "routes/userws.hpp"
#include "routes/ws.hpp"

namespace zd::routes {

namespace {

// Copies status, content type and body from serve_body into a response. The request is unnamed
// because the answer does not depend on it.
boost::asio::awaitable<http::Response> openapi_serve(http::Ctx&) {
    auto a = openapi::serve_body();
    http::Response r;
    r.status = static_cast<int>(a.status);
    r.headers.set("content-type", a.content_type);
    // Moved, not copied, as the local answer is not used again.
    r.body = std::move(a.body);
    co_return r;
}

}  // namespace

// Builds a fresh router on each call. `blob_limit` is supplied by the caller and affects the team
// blob path alone; the avatar path has its own constant.
http::Router api_router(std::uint64_t blob_limit) {
    http::Router r;
    r.get("/api/health", admin::health);
    r.get("/api/config/public", admin::public_config);
    r.get("/api/openapi.json", openapi_serve);
    r.post("/api/auth/register", auth::register_account);
    r.post("/api/auth/login", auth::login);
    r.post("/api/auth/refresh", auth::refresh);
    r.post("/api/auth/logout", auth::logout);
    // Paths below /api/me are spread over several modules: auth has the account itself and its
    // password, account has email, settings, export and deletion, profiles has the profile and
    // avatar.
    r.get("/api/me", auth::me);
    r.post("/api/me/password", auth::change_password);
    r.post("/api/me/email", account::change_email);
    r.post("/api/me/email/verify-request", account::verify_request);
    r.post("/api/auth/verify-email", account::verify_email);
    r.get("/api/auth/token-info", account::token_info);
    r.post("/api/auth/password-reset/request", account::reset_request);
    r.post("/api/auth/password-reset", account::reset);
    // Calls chain because each returns the router. The path is spelled out again for each method,
    // so both spellings must stay identical for the methods to share one path.
    r.get("/api/me/settings", account::get_settings).put("/api/me/settings", account::put_settings);
    r.post("/api/ws-ticket", userws::ticket);
    r.get("/api/ws", userws::socket);
    r.get("/api/admin/invites", account::list_invites).post("/api/admin/invites", account::create_invite);
    r.del("/api/admin/invites/{id}", account::delete_invite);
    r.get("/api/teams", teams::list).post("/api/teams", teams::create);
    r.get("/api/teams/{tid}/members", teams::members).put("/api/teams/{tid}/members", teams::set_member);
    r.del("/api/teams/{tid}/members/{uid}", teams::remove_member);
    r.get("/api/teams/{tid}/audit", teams::audit);
    // The limit is attached to the path, not to a method, and must repeat the path exactly as the
    // upload route spells it.
    r.put("/api/teams/{tid}/blobs/{sha}", blobs::upload)
        .get("/api/teams/{tid}/blobs/{sha}", blobs::download)
        .head("/api/teams/{tid}/blobs/{sha}", blobs::head)
        .limit("/api/teams/{tid}/blobs/{sha}", blob_limit);
    r.get("/api/teams/{tid}/projects", projects::list).post("/api/teams/{tid}/projects", projects::create);
    r.get("/api/projects/{pid}", projects::get_project)
        .patch("/api/projects/{pid}", projects::rename)
        .del("/api/projects/{pid}", projects::delete_project);
    // One path, two directions: POST pushes operations and GET pulls them.
    r.post("/api/projects/{pid}/ops", projects::push).get("/api/projects/{pid}/ops", projects::pull);
    r.get("/api/projects/{pid}/history", projects::history);
    r.get("/api/projects/{pid}/state", projects::state_at);
    r.get("/api/projects/{pid}/versions", projects::list_versions).post("/api/projects/{pid}/versions", projects::create_version);
    r.post("/api/projects/{pid}/restore", projects::restore);
    // Tickets and sockets come in pairs. This one is for a single project and lives in ws; the
    // pair without a project id, further up, lives in userws.
    r.post("/api/projects/{pid}/ws-ticket", ws::ticket);
    r.get("/api/projects/{pid}/ws", ws::socket);
    // The library handlers read `tid`, `iid` and `v` by exactly these names.
    r.get("/api/teams/{tid}/library", library::list).post("/api/teams/{tid}/library", library::publish);
    r.get("/api/teams/{tid}/library/{iid}", library::get_item).del("/api/teams/{tid}/library/{iid}", library::delete_item);
    r.get("/api/teams/{tid}/library/{iid}/versions", library::versions)
        .post("/api/teams/{tid}/library/{iid}/versions", library::new_version);
    r.get("/api/teams/{tid}/library/{iid}/versions/{v}", library::get_version);
    r.get("/api/users/{username}", profiles::get_profile);
    r.get("/api/users/{username}/avatar", profiles::get_avatar);
    r.get("/api/me/profile", profiles::my_profile).put("/api/me/profile", profiles::update_profile);
    // The upload has a fixed limit from the profiles module, independent of `blob_limit`.
    r.put("/api/me/avatar", profiles::put_avatar)
        .del("/api/me/avatar", profiles::delete_avatar)
        .limit("/api/me/avatar", profiles::kAvatarRouteLimit);
    // Managing shares belongs to the team paths here; the routes for visitors are in share_router.
    r.get("/api/teams/{tid}/shares", shares::list).post("/api/teams/{tid}/shares", shares::create);
    r.del("/api/teams/{tid}/shares/{sid}", shares::revoke);
    // The reading half of the catalogue. Its writing half is mounted further down on partly the
    // same paths: /api/community/items has its GET here and its POST there.
    r.get("/api/community/meta", community::meta);
    r.get("/api/community/items", community::list);
    r.get("/api/community/items/{id}", community::get_item);
    r.get("/api/community/items/{id}/versions/{v}", community::get_version);
    r.get("/api/community/items/{id}/download", community::download);
    r.get("/api/community/items/{id}/lineage", community::lineage);
    r.get("/api/community/items/{id}/thumb", community::thumb);
    r.get("/api/community/blobs/{sha}", community::blob);
    r.get("/api/community/tags", community::tags);
    r.get("/api/admin/users", admin::users);
    r.post("/api/admin/users/{uid}/disable", admin::disable_user);
    r.get("/api/admin/audit", admin::audit);
    // Conversations exist in three places, a team, a project and a catalogue item, each with its
    // own history and post handler.
    r.get("/api/teams/{tid}/chat", chat::team_history).post("/api/teams/{tid}/chat", chat::team_post);
    r.get("/api/projects/{pid}/comments", chat::project_history).post("/api/projects/{pid}/comments", chat::project_post);
    r.get("/api/community/items/{id}/comments", chat::item_history).post("/api/community/items/{id}/comments", chat::item_post);
    // From here on a message is addressed by its own id, so editing, deleting and reporting need
    // no separate route for each of the three places.
    r.patch("/api/messages/{mid}", chat::edit).del("/api/messages/{mid}", chat::delete_message);
    r.post("/api/messages/{mid}/report", chat::report);
    r.get("/api/admin/messages/reports", chat::admin_reports);
    r.post("/api/admin/messages/{mid}/moderate", chat::moderate);
    r.post("/api/admin/users/{uid}/mute", chat::mute);
    r.get("/api/notifications", notifications::list);
    r.post("/api/notifications/read", notifications::mark_read);
    r.get("/api/me/export", account::export_me);
    r.del("/api/me", account::delete_me);
    // These admin paths go to the account module, while listing and disabling users goes to admin.
    // Look in both when changing how accounts are administered.
    r.get("/api/admin/stats", account::stats);
    r.post("/api/admin/users/{uid}/verify-link", account::admin_verify_link);
    r.post("/api/admin/users/{uid}/reset-link", account::admin_reset_link);
    r.post("/api/admin/users/{uid}/enable", account::admin_enable);
    r.del("/api/admin/users/{uid}", account::admin_delete_user);
    // The writing half of the catalogue, followed by its moderation and author routes. Paths
    // already mounted for GET gain further methods here.
    r.post("/api/community/items", community::publish);
    r.patch("/api/community/items/{id}", community::patch_item).del("/api/community/items/{id}", community::delete_item);
    r.post("/api/community/items/{id}/versions", community::new_version);
    r.get("/api/community/me/quota", community::quota);
    r.post("/api/community/items/{id}/report", community::report);
    r.post("/api/community/admin/items/{id}/moderate", community::moderate);
    r.get("/api/community/admin/reports", community::admin_reports);
    r.get("/api/community/admin/queue", community::admin_queue);
    // PUT sets the like and DELETE takes it back on the same path.
    r.put("/api/community/items/{id}/like", community::like).del("/api/community/items/{id}/like", community::unlike);
    r.post("/api/community/admin/authors/{uid}/block", community::block_author);
    r.get("/api/community/authors/{username}", community::author);
    r.put("/api/community/me/profile", community::set_profile);
    // Further routes are mounted here, in the order of the route table, as their handlers land:
    return r;
}

// Each page is a GET and POST pair on one path. These paths lie outside /api and are kept in a
// router of their own, so the caller can mount them apart from the API.
http::Router pages_router() {
    http::Router r;
    r.get("/account/verify", pages::verify_get).post("/account/verify", pages::verify_post);
    r.get("/account/reset", pages::reset_get).post("/account/reset", pages::reset_post);
    r.get("/account/invite", pages::invite_get).post("/account/invite", pages::invite_post);
    return r;
}

// The shares module assembles its own visitor routes; this wrapper lets callers get the three
// routers from one place.
http::Router share_router() { return shares::public_router(); }

}  // namespace zd::routes
