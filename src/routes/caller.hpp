// The caller of a request, taken from its bearer access token.
//
// The caller types live in zd::auth (spelled in full below, since zd::routes::auth is the
// authentication routes).
//
// Handlers read the caller first (before path, query and body), so that a refused token is
// answered 401 before any other refusal. Role checks follow in the handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace zd::auth {

// The authenticated caller: an in-memory value, never serialised.
struct AuthUser {
    std::string user_id;
    std::string username;
    bool is_admin = false;
    // The session the access token belongs to.
    std::string session_id;
    // The client IP text by the client-IP rule.
    std::string ip;
};

// None for an anonymous request.
using MaybeUser = std::optional<AuthUser>;

// Longest token accepted from a bearer header; longer ones are refused without a lookup.
inline constexpr std::size_t kMaxBearerToken = 199;

// The token of an "authorization" header value: "Bearer " or "bearer " (exactly), then the token
// trimmed of blanks and tabs, 1-199 bytes; the value must be visible ASCII or tabs. None for
// anything else.
std::optional<std::string_view> bearer_token(std::string_view header_value) noexcept;

}  // namespace zd::auth

namespace zd::routes {

// The caller of the request: the first "authorization" header must hold a live access token.
// Throws ApiError::unauthorized() otherwise (ApiError internal on a database failure).
boost::asio::awaitable<zd::auth::AuthUser> require_user(http::Ctx& ctx);

// As require_user when an "authorization" header is present (a refused one still answers 401);
// none, without a lookup, when there is none.
boost::asio::awaitable<zd::auth::MaybeUser> maybe_user(http::Ctx& ctx);

// Refuses a caller who is not a server administrator: 403 "server administrators only".
void require_admin(const zd::auth::AuthUser& user);

}  // namespace zd::routes
