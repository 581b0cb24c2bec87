/*
 * Turns the authorization header of a request into its caller, or refuses it. require_user and
 * maybe_user differ only when the header is absent; both hand its value to lookup, which cuts out
 * the token, hashes it and matches the hash against an unexpired, unrevoked session of an enabled
 * user. require_admin works on the user this yields and makes no query of its own.
 */
#include "routes/caller.hpp"

#include "../auth.hpp"
#include "db.hpp"
#include "lib.hpp"

namespace zd::auth {

std::optional<std::string_view> bearer_token(std::string_view value) noexcept {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    // Must come before the substr calls: substr(7) throws on a shorter value, and an exception
    // leaving a noexcept function ends the process. "Bearer " alone passes here and is refused
    // below as an empty token.
    if (value.size() < 7) return std::nullopt;
    auto scheme = value.substr(0, 7);
    if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
    auto token = value.substr(7);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!token.empty() && blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && blank(token.back())) token.remove_suffix(1);
    if (token.empty() || token.size() > kMaxBearerToken) return std::nullopt;
    return token;
}

}  // namespace zd::auth

namespace zd::routes {

namespace {

constexpr std::string_view kCallerSql =
    "SELECT u.id, u.username, u.is_admin, s.id FROM sessions s JOIN users u ON u.id = s.user_id "
    "WHERE s.access_hash = ?1 AND s.access_exp > ?2 AND s.revoked = 0 AND u.disabled = 0";

// The caller of one header value; never caches, so a revoked or rotated token fails at once.
boost::asio::awaitable<zd::auth::AuthUser> lookup(http::Ctx& ctx, std::string_view header_value) {
    auto token = zd::auth::bearer_token(header_value);
    if (!token) throw ApiError::unauthorized();
    std::string hash = zd::auth::token_hash(*token);
    std::string ip = ctx.client_ip();
    std::int64_t now = db::now_ms();
    // The closure owns the hash and the time, so the database work needs nothing from ctx.
    auto work = [hash = std::move(hash), now](Tx& tx) {
        return tx.row(kCallerSql, {hash, now}, [](const Row& r) {
            zd::auth::AuthUser u;
            u.user_id = r.text(0);
            u.username = r.text(1);
            u.is_admin = r.i64(2) != 0;
            u.session_id = r.text(3);
            return u;
        });
    };
    // Every request's check, so it reads beside the writer rather than queueing behind large writes.
    auto found = co_await ctx.state.db.read(std::move(work));
    if (!found) throw ApiError::unauthorized();
    found->ip = std::move(ip);
    // The caller's bodies and answers share the memory budget as one client, from any address.
    ctx.req.budget_client = "u:" + found->user_id;
    co_return std::move(*found);
}

}  // namespace

boost::asio::awaitable<zd::auth::AuthUser> require_user(http::Ctx& ctx) {
    auto value = ctx.req.headers.get("authorization");
    if (!value) throw ApiError::unauthorized();
    auto task = lookup(ctx, *value);
    // lookup starts running only when awaited and holds just a view of the header, so value has to
    // stay alive in this frame until then.
    co_return co_await std::move(task);
}

boost::asio::awaitable<zd::auth::MaybeUser> maybe_user(http::Ctx& ctx) {
    auto value = ctx.req.headers.get("authorization");
    if (!value) co_return std::nullopt;
    auto task = lookup(ctx, *value);
    co_return co_await std::move(task);
}

void require_admin(const zd::auth::AuthUser& user) {
    if (!user.is_admin) throw ApiError::forbidden("server administrators only");
}

}  // namespace zd::routes
