/*
 * Answers the health check and the public settings, serves administrators the user list, the
 * disabling of accounts and the audit log, and creates administrator accounts at startup or on
 * demand. The administrator handlers follow one path: require_user, then require_admin, then one
 * unit of work on the database whose rows become JSON. Both bootstrap functions look the name up
 * in one transaction and let create_admin write in a later one, so create_admin decides again on
 * what it finds by then. The path_ structs at the end describe the handlers' answers and have to
 * be kept in step with them by hand.
 */
#include "routes/admin.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "crypto.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/account.hpp"
#include "routes/auth.hpp"
#include "routes/caller.hpp"
#include "routes/teams.hpp"
#include "unicode.hpp"

namespace zd::routes::admin {

using http::Ctx;
using http::Response;

boost::asio::awaitable<Response> health(Ctx& ctx) {
    bool ok = false;
    try {
        auto one = co_await ctx.state.db.run([](Tx& tx) {
            return tx.row("SELECT 1", Params{}, [](const Row& r) { return r.i64(0); });
        });
        // Stays false unless a row came back and holds 1, so an empty result reports unhealthy
        // just as a thrown error does.
        ok = one && *one == 1;
    } catch (...) {
        // Any failure only means "unhealthy"; the 503 itself is what gets logged.
        ok = false;
    }
    // An ordered_json keeps the members in the order they are added; a plain nlohmann::json would
    // sort them by key.
    nlohmann::ordered_json body;
    body["ok"] = ok;
    body["version"] = ZD_VERSION;
    // The database is the only thing tested, so `db` equals `ok`. Mail being off shows in `mail`
    // but leaves the status at 200.
    body["db"] = ok;
    body["mail"] = ctx.state.mail_enabled() ? "smtp" : "off";
    // A full disk is not judged here: a restart frees no disk, so the server stays healthy for its
    // supervisor while uploads are refused, and the log says when the disk falls below its
    // reserve and rises again.
    co_return Response::json(ok ? 200 : 503, body);
}

boost::asio::awaitable<Response> public_config(Ctx& ctx) {
    const Config& c = *ctx.state.config;
    // The return type is spelled out because the two returns differ: a string when the setting is
    // present, JSON null when it is not. The member is therefore in the answer either way.
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        if (v) return *v;
        return nullptr;
    };
    nlohmann::ordered_json body;
    body["registration_open"] = c.allow_registration;
    body["max_blob_bytes"] = c.max_blob_bytes;
    body["public_url"] = c.public_url;
    body["email_enabled"] = ctx.state.mail_enabled();
    body["require_verified_email"] = c.require_verified_email;
    body["community_enabled"] = c.community_enabled;
    // Derived from the same setting as registration_open, so the two members are opposites by
    // construction.
    body["invite_only"] = !c.allow_registration;
    body["contact_email"] = opt(c.contact_email);
    body["privacy_url"] = opt(c.privacy_url);
    body["terms_url"] = opt(c.terms_url);
    co_return Response::json(200, body);
}

// ---- administrator bootstrap ----

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("zd_revev::routes::admin"); }


}  // namespace

// No value when the variable is unset or does not hold valid UTF-8. An empty variable does give a
// value, the empty string, and the callers treat it differently: bootstrap_cli generates a
// password instead, while bootstrap_admin passes it on to create_admin's validation.
std::optional<std::string> env_password() {
    const char* value = std::getenv(std::string(kPasswordEnv).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// 18 bytes are 144 random bits. Base64 turns each 3 bytes into 4 characters, so the password has
// 24 characters, and as 18 divides by 3 there would be no padding to strip.
std::string generate_password() { return crypto::base64url_nopad(crypto::random_bytes(18)); }


// True when an account was created, false when an existing one was promoted. Name and password are
// validated and the hash computed before the transaction opens, so bad input reaches no table and
// the hashing does not lengthen the transaction. With Promote::Never an existing row ends in a
// conflict whatever its state, so such a call either creates or throws.
bool create_admin(AppState& state, std::string_view username, std::string_view password, Promote promote) {
    const std::string name = zd::auth::validate_username(username);
    zd::auth::validate_password(password);
    const std::string hash = zd::auth::hash_password(password);
    return state.db.run_sync([&](Tx& tx) {
        struct Existing {
            std::string id;
            bool deleted;
        };
        // The query does not filter on deleted_at: a tombstone has to be seen here to be refused,
        // rather than run into by the insert below.
        auto row = tx.row("SELECT id, deleted_at IS NOT NULL FROM users WHERE username = ?1", Params{name},
                          [](const Row& r) { return Existing{r.text(0), r.i64(1) != 0}; });
        if (row) {
            // A tombstone keeps its name only so that nobody can take it over; it is never revived.
            if (row->deleted) throw ApiError::conflict(name + " belongs to a deleted account");
            if (promote == Promote::Never)
                throw ApiError::conflict(name + " exists and is not an administrator; use `admin create` to promote");
            // With promotion allowed, an account that is already an administrator comes through
            // here as well: its password is replaced and a disabling lifted.
            tx.exec("UPDATE users SET is_admin = 1, disabled = 0, pw_hash = ?1 WHERE id = ?2", Params{hash, row->id});
            // The password was reset: whoever held a session under the old one is signed out.
            tx.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?1", Params{row->id});
            // Logged in the transaction that makes the change, so the entry and the change are
            // committed together. No user_id is given, as no signed-in account is acting.
            audit::log(tx, audit::AuditEvent{.action = "admin.bootstrap",
                                             .target = std::string_view(name),
                                             .ip = "local",
                                             .detail = std::string("promoted")});
            return false;
        }
        routes::auth::insert_user(tx, name, name, std::nullopt, hash, true);
        audit::log(tx, audit::AuditEvent{
                           .action = "admin.bootstrap", .target = std::string_view(name), .ip = "local", .detail = std::string("created")});
        return true;
    });
}

// Does nothing unless both the name and the password are configured. An account that is already an
// administrator is left as it is, so on a later start a changed password in the environment is not
// applied to it.
void bootstrap_admin(AppState& state) {
    const auto& configured = state.config->admin_user;
    if (!configured) return;
    const auto password = env_password();
    if (!password) {
        logger()->warn("admin_user is set but ZD_REVEV_ADMIN_PASSWORD is not: skipping admin bootstrap");
        return;
    }
    // The lookup uses the form validate_username returns. create_admin derives it again from the
    // same configured value, so both address the same row.
    const std::string name = zd::auth::validate_username(*configured);
    enum class Found { None, Admin, Other, Deleted };
    // The finding leaves the transaction as a plain value; create_admin opens a transaction of its
    // own and is called only after this one has ended.
    const Found found = state.db.run_sync([&](Tx& tx) {
        auto row = tx.row("SELECT is_admin, deleted_at IS NOT NULL FROM users WHERE username = ?1", Params{name},
                          [](const Row& r) { return std::pair(r.i64(0) != 0, r.i64(1) != 0); });
        if (!row) return Found::None;
        if (row->first) return Found::Admin;
        return row->second ? Found::Deleted : Found::Other;
    });
    if (found == Found::Admin) return;
    // An ordinary account that happens to hold the configured name is someone else's: giving it
    // administrator rights and a new password from the environment would hand it over.
    if (found == Found::Other) {
        logger()->warn(
            "admin_user names an existing account that is not an administrator: skipping admin bootstrap "
            "(promote it with `admin create` if it is yours) user={}",
            *configured);
        return;
    }
    if (found == Found::Deleted) {
        logger()->warn("admin_user names a deleted account: skipping admin bootstrap user={}", *configured);
        return;
    }
    // Should an account with this name have appeared since the lookup, Promote::Never turns it
    // into a conflict instead of promoting it.
    create_admin(state, *configured, *password, Promote::Never);
    logger()->info("bootstrap administrator created user={}", *configured);
}

// Unlike bootstrap_admin, this throws a conflict for an ordinary account and tells its caller what
// happened. The password is filled in only for CreatedGenerated, as that is the one case where the
// caller cannot know it.
BootstrapOutcome bootstrap_cli(AppState& state, std::string_view username, std::optional<std::string_view> email) {
    const std::string name = zd::auth::validate_username(username);
    std::optional<std::string> address;
    if (email) address = routes::account::normalize_email(*email);
    const auto admin = state.db.run_sync([&](Tx& tx) {
        auto row = tx.row("SELECT is_admin FROM users WHERE username = ?1 AND deleted_at IS NULL", Params{name},
                          [](const Row& r) { return r.i64(0); });
        // The address matters only if an account is going to be created, so it is checked only
        // when no live row was found. A tombstone counts as no row here; create_admin then refuses
        // its name.
        if (!row && address && account::email_in_use(tx, *address, "")) throw ApiError::conflict(std::string(kEmailTaken));
        return row;
    });
    // An existing administrator keeps its password and address; the ones offered are not applied.
    if (admin && *admin == 1) return BootstrapOutcome{BootstrapOutcome::Kind::AlreadyAdmin, {}};
    if (admin) throw ApiError::conflict(name + " exists and is not an administrator; use `admin create` to promote");

    BootstrapOutcome out;
    auto from_env = env_password();
    // An empty variable counts as unset and leads to a generated password.
    if (from_env && !from_env->empty()) {
        out.kind = BootstrapOutcome::Kind::CreatedFromEnv;
        create_admin(state, name, *from_env, Promote::Never);
    } else {
        out.kind = BootstrapOutcome::Kind::CreatedGenerated;
        out.password = generate_password();
        create_admin(state, name, out.password, Promote::Never);
    }
    if (address) {
        const std::int64_t now = db::now_ms();
        // Runs after create_admin has committed, so a conflict here undoes the address alone. The
        // address is stored as already verified, with `now` as the time.
        state.db.run_sync([&](Tx& tx) {
            // Checked again: another account may have verified the address since the first check.
            auto id = tx.row("SELECT id FROM users WHERE username = ?1", Params{name}, [](const Row& r) { return r.text(0); });
            if (account::email_in_use(tx, *address, id.value_or(""))) throw ApiError::conflict(std::string(kEmailTaken));
            tx.exec("UPDATE users SET email = ?1, email_verified_at = ?2 WHERE username = ?3", Params{*address, now, name});
        });
    }
    return out;
}

// ---- user list and disabling ----

void to_json(nlohmann::ordered_json& j, const AdminUser& u) {
    // Starts from the user's own JSON and adds members at the same level, which is why compose()
    // joins User and an extra object with all_of. A member added here belongs there too.
    j = nlohmann::ordered_json(u.user);
    j["disabled"] = u.disabled;
    // Both branches are wrapped in ordered_json because the conditional operator needs a common
    // type.
    j["last_seen_at"] = u.last_seen_at ? nlohmann::ordered_json(*u.last_seen_at) : nlohmann::ordered_json(nullptr);
    j["deleted"] = u.deleted;
}

openapi::Schema AdminUser::compose() {
    return openapi::all_of(
        {openapi::ref("User"),
         openapi::object()
             .req("disabled", openapi::boolean())
             .opt("last_seen_at", openapi::int64_or_null())
             .req("deleted", openapi::boolean().desc("A deleted account (tombstone, ROVER-ozudi §11.7)."))});
}

// The composed schema refers to User by name, so what stands behind that name is added to the list
// as well.
void AdminUser::schemas(openapi::SchemaList& out) {
    out.emplace_back("AdminUser", compose());
    routes::auth::user_schemas(out);
}

// Live accounts come first, as `deleted_at IS NOT NULL` is 0 for them, then names in order. The
// LEFT JOIN keeps users without a community_authors row. Columns are read by position, 9 to 11
// here and the user's own in map_user, so a new column is best added at the end.
std::vector<AdminUser> list_users(Tx& tx) {
    return tx.rows(
        "SELECT u.id, u.username, u.display_name, u.email, u.is_admin, u.created_at, u.email_verified_at, "
        "a.avatar_sha, u.muted_until, u.disabled, u.last_seen_at, u.deleted_at FROM users u "
        "LEFT JOIN community_authors a ON a.user_id = u.id ORDER BY u.deleted_at IS NOT NULL, u.username",
        Params{}, [](const Row& r) {
            return AdminUser{zd::auth::map_user(r), r.i64(9) != 0, r.opt_i64(10), r.opt_i64(11).has_value()};
        });
}

void disable_user_in(Tx& tx, std::string_view uid, std::string_view admin_id, std::string_view ip) {
    // No matched row means no such id, and the throw comes before any session or audit write.
    // Disabling an account twice succeeds both times, since a matched row counts even when its
    // value stays the same.
    if (tx.exec("UPDATE users SET disabled = 1 WHERE id = ?1", Params{uid}) == 0) throw ApiError::not_found();
    tx.exec("UPDATE sessions SET revoked = 1 WHERE user_id = ?1", Params{uid});
    audit::log(tx, audit::AuditEvent{.user_id = admin_id, .action = "admin.disable_user", .target = uid, .ip = ip});
}

// A missing limit gives the default; a given one is pulled into the range, so 0 and -5 both become
// 1. The lower bound matters because SQLite reads a negative LIMIT as no limit.
std::int64_t audit_limit(std::optional<std::int64_t> limit) {
    if (!limit) return kAuditDefault;
    return std::clamp<std::int64_t>(*limit, 1, kAuditMax);
}

boost::asio::awaitable<Response> users(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    require_admin(user);
    auto list = co_await ctx.state.db.run([](Tx& tx) { return list_users(tx); });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // push_back converts each entry through the to_json above, which nlohmann finds by
    // argument-dependent lookup.
    for (const auto& u : list) out.push_back(u);
    co_return Response::json(200, out);
}

boost::asio::awaitable<Response> disable_user(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    require_admin(user);
    // The caller is an enabled administrator and cannot be the target, so a call by the only
    // administrator cannot leave none.
    if (uid == user.user_id) throw ApiError::bad(std::string(kNotYourself));
    // Everything is captured by value, so the work owns its strings and does not depend on this
    // frame's variables.
    auto work = [uid, admin_id = user.user_id, ip = user.ip](Tx& tx) { disable_user_in(tx, uid, admin_id, ip); };
    co_await ctx.state.db.run_small(std::move(work));
    // Open websockets of the account end at their next access check.
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> audit(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    const auto query = ctx.query<teams::LimitQuery>();
    require_admin(user);
    const std::int64_t limit = audit_limit(query.limit);
    auto rows = co_await ctx.state.db.run(
        [limit](Tx& tx) { return tx.rows(audit::kListAllSql, Params{limit}, audit::map); });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rows) out.push_back(r);
    co_return Response::json(200, out);
}

// The schema is referred to by its name as a string, so the name here and the one schemas() adds
// must stay equal.
openapi::Operation path_health::operation() { return openapi::Operation("health").respond_ref("200", "Health"); }

void path_health::schemas(openapi::SchemaList& out) {
    out.emplace_back("Health", openapi::object()
                                   .req("ok", openapi::boolean())
                                   .req("version", openapi::str())
                                   .req("db", openapi::boolean().desc("The database answers."))
                                   .req("mail", openapi::str().desc("`off` or `smtp`.")));
}

openapi::Operation path_public_config::operation() {
    return openapi::Operation("public_config").respond_ref("200", "PublicConfig");
}

void path_public_config::schemas(openapi::SchemaList& out) {
    // Mirrors the body built in public_config. The last three may be null because they are
    // optional settings.
    out.emplace_back(
        "PublicConfig",
        openapi::object()
            .req("registration_open", openapi::boolean())
            .req("max_blob_bytes", openapi::integer())
            .req("public_url", openapi::str())
            .req("email_enabled",
                 openapi::boolean().desc("Verification / reset mails are sent (else administrators hand out links)."))
            .req("require_verified_email", openapi::boolean())
            .req("community_enabled", openapi::boolean())
            .req("invite_only", openapi::boolean().desc("Registration needs an invite."))
            .opt("contact_email", openapi::str_or_null())
            .opt("privacy_url", openapi::str_or_null())
            .opt("terms_url", openapi::str_or_null()));
}


openapi::Operation path_users::operation() {
    return openapi::Operation("users").respond_array("200", "AdminUser").respond_ref("403", "ErrorBody").bearer_auth();
}
// Adds the schemas for both answers: the list entries of the 200 and the error body of the 403.
void path_users::schemas(openapi::SchemaList& out) {
    AdminUser::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_disable_user::operation() {
    return openapi::Operation("disable_user").respond("204").respond_ref("403", "ErrorBody").bearer_auth();
}
// A 204 has no body, so the error body is the only schema needed.
void path_disable_user::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_audit::operation() {
    // The limit may be null or left out, which audit_limit answers with the default.
    return openapi::Operation("audit").query("limit", openapi::int64_or_null()).respond_array("200", "AuditEntry").bearer_auth();
}
void path_audit::schemas(openapi::SchemaList& out) { out.emplace_back("AuditEntry", teams::audit_entry_schema()); }

}  // namespace zd::routes::admin
