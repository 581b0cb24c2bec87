// Account self-service: address normalisation and verification, the mail language, token
// information and the user's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "../auth.hpp"
#include "db.hpp"
#include "routes/teams.hpp"
#include "tokens.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::account {

// The address trimmed of White_Space, letter case kept; 400 "invalid email" when the address
// check refuses it.
std::string normalize_email(std::string_view text);

// Whether the user's mails are Czech (user_settings.locale is exactly "cs").
bool user_locale_cs(Tx& tx, std::string_view user_id);

// Issues a verify token (48 hours) for the user's address and queues the verification mail in the
// user's language, inside the caller's transaction; whether a mail was queued. False without any
// database work while mail is disabled, false for a user without address; 404 for no such user.
bool send_verification(Tx& tx, const AppState& state, std::string_view user_id);

// 409 "this email belongs to another account" when another live account holds the address
// verified (ASCII letters compared without case).
void email_taken(Tx& tx, std::string_view email, std::string_view user_id);
// Whether another live account holds the address verified (letter case ignored).
bool email_in_use(Tx& tx, std::string_view email, std::string_view user_id);

// ---- records ----

struct SentResp {
    bool sent = false;
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const SentResp& r);

struct TokenReq {
    std::string token;
    static constexpr std::string_view json_name = "TokenReq";
    static auto fields() { return std::tuple{jsonutil::field("token", &TokenReq::token)}; }
    static void schemas(openapi::SchemaList& out);
};

struct VerifiedResp {
    std::string username;
    std::string email;
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const VerifiedResp& r);

struct TokenQuery {
    std::string token;
    static auto fields() { return std::tuple{jsonutil::field("token", &TokenQuery::token)}; }
};

struct TokenInfo {
    std::string kind;
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::int64_t expires_at = 0;
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const TokenInfo& t);

struct Settings {
    std::string email_digest;
    std::string locale;
    static constexpr std::string_view json_name = "Settings";
    static auto fields() {
        return std::tuple{jsonutil::field("email_digest", &Settings::email_digest),
                          jsonutil::field("locale", &Settings::locale)};
    }
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Settings& s);

struct ResetRequestReq {
    std::string login;
    static constexpr std::string_view json_name = "ResetRequestReq";
    static auto fields() { return std::tuple{jsonutil::field("login", &ResetRequestReq::login)}; }
    static void schemas(openapi::SchemaList& out);
};

struct AcceptedResp {
    static void schemas(openapi::SchemaList& out);
};

struct ResetReq {
    std::string token;
    std::string new_password;
    static constexpr std::string_view json_name = "ResetReq";
    static auto fields() {
        return std::tuple{jsonutil::field("token", &ResetReq::token),
                          jsonutil::field("new_password", &ResetReq::new_password)};
    }
    static void schemas(openapi::SchemaList& out);
};

struct EmailReq {
    std::string email;
    std::string password;
    static constexpr std::string_view json_name = "EmailReq";
    static auto fields() {
        return std::tuple{jsonutil::field("email", &EmailReq::email), jsonutil::field("password", &EmailReq::password)};
    }
    static void schemas(openapi::SchemaList& out);
};

struct InviteReq {
    std::optional<std::string> email;
    std::optional<std::string> team_id;
    std::optional<Role> role;
    std::optional<std::int64_t> expires_in_h;
    std::string note;
    static constexpr std::string_view json_name = "InviteReq";
    static auto fields() {
        return std::tuple{jsonutil::field("email", &InviteReq::email), jsonutil::field("team_id", &InviteReq::team_id),
                          jsonutil::field("role", &InviteReq::role),
                          jsonutil::field("expires_in_h", &InviteReq::expires_in_h),
                          jsonutil::defaulted("note", &InviteReq::note)};
    }
    static void schemas(openapi::SchemaList& out);
};

// One invitation as listed and returned; never the token.
struct Invite {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> team_id;
    std::optional<std::string> role;
    std::string note;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> used_at;
    std::optional<std::string> used_by;
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Invite& i);

struct InviteResp {
    Invite invite;
    std::string url;
    std::string token;
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const InviteResp& r);

// ---- transactions ----

// The caller's settings; "daily" and "en" without a row (nothing is written).
Settings load_settings(Tx& tx, std::string_view user_id);
// Consumes a verify token and marks the account's address verified.
VerifiedResp verify_tx(Tx& tx, std::string_view token, std::string_view ip);
// The verify-request transaction: account checks, the hourly limit, the mail.
SentResp verify_request_tx(Tx& tx, const AppState& state, std::string_view user_id);
// What a usable token is for; 404 when it is not usable. Changes nothing.
TokenInfo token_info_tx(Tx& tx, std::string_view token);

// The reset-request transaction: finds the account by user name or verified address, keeps to
// 3 reset mails an hour, issues the 1-hour token and queues the mail. Nothing when no account.
void reset_request_tx(Tx& tx, const AppState& state, std::string_view login, std::string_view ip);
// The reset transaction: uses the token up, stores the hash, ends every session; the user name.
std::string reset_tx(Tx& tx, std::string_view token, std::string_view pw_hash, std::string_view ip);
// The reset routine of the endpoint and the reset page: length rule, hashing, reset transaction.
boost::asio::awaitable<std::string> reset_password(http::Ctx& ctx, std::string token, std::string new_password,
                                                   std::string ip);

// The e-mail change transaction (password already checked): the taken test, the unchanged case,
// the update, the audit row, the verification mail within the hourly limit, the reread User.
zd::User change_email_tx(Tx& tx, const AppState& state, std::string_view email, std::string_view user_id,
                         std::string_view ip);

Invite invite_of(tokens::TokenRow row);
// Creates an invitation (checks, token, link, mail when it names an address, audit row); the
// inviter is none from the command line.
InviteResp create_invite_tx(Tx& tx, const AppState& state, const InviteReq& req,
                            std::optional<std::string_view> inviter, std::string_view ip);

// ---- handlers ----

boost::asio::awaitable<http::Response> verify_request(http::Ctx& ctx);
boost::asio::awaitable<http::Response> verify_email(http::Ctx& ctx);
boost::asio::awaitable<http::Response> token_info(http::Ctx& ctx);
boost::asio::awaitable<http::Response> get_settings(http::Ctx& ctx);
boost::asio::awaitable<http::Response> put_settings(http::Ctx& ctx);
boost::asio::awaitable<http::Response> reset_request(http::Ctx& ctx);
boost::asio::awaitable<http::Response> reset(http::Ctx& ctx);
boost::asio::awaitable<http::Response> change_email(http::Ctx& ctx);
boost::asio::awaitable<http::Response> list_invites(http::Ctx& ctx);
boost::asio::awaitable<http::Response> create_invite(http::Ctx& ctx);
boost::asio::awaitable<http::Response> delete_invite(http::Ctx& ctx);

struct path_verify_request {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_verify_email {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_token_info {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_get_settings {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_put_settings {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_reset_request {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_reset {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_change_email {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_list_invites {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_create_invite {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_delete_invite {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::account
