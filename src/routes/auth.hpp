// Authentication routes: registration, sign-in, refresh, sign-out, the caller's own record and
// password change. Password hashing and verification run on the blocking pool, so Argon2 never
// runs on the request threads or under the database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

// The identity core comes along: from inside src/routes, `#include "auth.hpp"` finds this file
// first, and code that means the core must still get it.
#include "../auth.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"

namespace zd {
struct AppState;
}  // namespace zd

namespace zd::routes::auth {

// ---- request records ----

struct RegisterReq {
    std::string username;
    std::string password;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<std::string> invite;
    static constexpr std::string_view json_name = "RegisterReq";
    static auto fields() {
        return std::tuple{jsonutil::field("username", &RegisterReq::username),
                          jsonutil::field("password", &RegisterReq::password),
                          jsonutil::field("email", &RegisterReq::email),
                          jsonutil::field("display_name", &RegisterReq::display_name),
                          jsonutil::field("invite", &RegisterReq::invite)};
    }
    static openapi::Schema compose();
};

struct LoginReq {
    std::string username;
    std::string password;
    static constexpr std::string_view json_name = "LoginReq";
    static auto fields() {
        return std::tuple{jsonutil::field("username", &LoginReq::username),
                          jsonutil::field("password", &LoginReq::password)};
    }
    static openapi::Schema compose();
};

struct RefreshReq {
    std::string refresh_token;
    static constexpr std::string_view json_name = "RefreshReq";
    static auto fields() { return std::tuple{jsonutil::field("refresh_token", &RefreshReq::refresh_token)}; }
    static openapi::Schema compose();
};

struct PasswordReq {
    std::string old_password;
    std::string new_password;
    static constexpr std::string_view json_name = "PasswordReq";
    static auto fields() {
        return std::tuple{jsonutil::field("old_password", &PasswordReq::old_password),
                          jsonutil::field("new_password", &PasswordReq::new_password)};
    }
    static openapi::Schema compose();
};

// ---- handlers ----

// POST /api/auth/register: 201 AuthResponse. ("register" itself is a C++ keyword.)
boost::asio::awaitable<http::Response> register_account(http::Ctx& ctx);
// POST /api/auth/login: 200 AuthResponse; 401 for every refused sign-in.
boost::asio::awaitable<http::Response> login(http::Ctx& ctx);
// POST /api/auth/refresh: 200 AuthResponse; 401 for a refused refresh token.
boost::asio::awaitable<http::Response> refresh(http::Ctx& ctx);
// POST /api/auth/logout: 204; ends the calling session only.
boost::asio::awaitable<http::Response> logout(http::Ctx& ctx);
// GET /api/me: 200 User, as stored now.
boost::asio::awaitable<http::Response> me(http::Ctx& ctx);
// POST /api/me/password: 204; ends every other session of the caller.
boost::asio::awaitable<http::Response> change_password(http::Ctx& ctx);

// The whole registration (checks, invitation, hashing, the one writing transaction, and the
// push of the notifications after the commit). Shared by the JSON endpoint and the invitation
// page, which passes the link's token as `invite`. Throws ApiError.
boost::asio::awaitable<AuthResponse> register_inner(http::Ctx& ctx, std::string ip, RegisterReq req);

// ---- services ----

// auth::hash_password on the blocking pool, under the request's charge for its memory (it
// replaces a smaller one: whatever the request read from its body is gone by then). Throws
// ApiError (internal "argon2: ..." or "join: ...").
boost::asio::awaitable<std::string> hash_blocking(http::Ctx& ctx, std::string password);
// auth::verify_password on the blocking pool, charged as hash_blocking: true only on a match; a
// stored text that is not a PHC string gives false. Throws only ApiError internal "join: ..." when the task fails.
boost::asio::awaitable<bool> verify_blocking(http::Ctx& ctx, std::string password, std::string phc);

// Inserts an account with its personal team (named after the display name, the user as owner)
// inside the caller's transaction; the new user id. 409 "username is taken" for a taken name.
// The only place a personal team is made.
std::string insert_user(Tx& tx, std::string_view username, std::string_view display_name,
                        std::optional<std::string_view> email, std::string_view pw_hash, bool is_admin);

// ---- API description ----

// The component schemas of the answers: "User", and "AuthResponse" (which refers to "User").
openapi::Schema user_schema();
openapi::Schema auth_response_schema();
// Appends ("User", ...).
void user_schemas(openapi::SchemaList& out);
// Appends ("AuthResponse", ...) and then ("User", ...).
void auth_response_schemas(openapi::SchemaList& out);

struct path_register {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_login {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_refresh {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_logout {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_me {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_change_password {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::auth
