// The HTML pages that mailed links open: e-mail verification, password reset and invitation, in
// English and Czech. They answer only with HTML (never the JSON error body), use no script, no
// cookies and no external resources, and run the account transactions the JSON API runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "tokens.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::pages {

// The query of the three GET pages; an absent token reads as empty.
struct PageQuery {
    std::string token;
    std::optional<std::string> lang;
};

// The URL-encoded body of the three POST pages; absent texts read as empty.
struct PageForm {
    std::string token;
    std::optional<std::string> lang;
    std::string username;
    std::string display_name;
    std::string email;
    std::string password;
    std::string password2;
};

// Reads the records through the HTTP layer's form readers (a repeated field is refused there).
PageQuery read_query(const http::Ctx& ctx);
boost::asio::awaitable<PageForm> read_form(http::Ctx& ctx);

// Czech or English: `lang` when present ("cs"/"cz" prefix), else the first Accept-Language item.
bool is_cs(const std::optional<std::string>& lang, const http::Headers& headers);
// The five HTML special characters replaced.
std::string esc(std::string_view text);
// The whole response: the skeleton around `body` and the page's own headers.
http::Response page(int status, bool cs, std::string_view title, std::string_view body);
// The hidden token and lang fields of every form.
std::string hidden(std::string_view token, bool cs);
// The link-expired page (410).
http::Response invalid(bool cs);
// The page message for an error, in the page language where the page has its own text.
std::string error_text(const ApiError& error, bool cs);
// The new-password form.
std::string reset_form(std::string_view token, bool cs, std::optional<std::string_view> error,
                       std::string_view username);
// The registration form; the submitted form's values when given, else the invitation's address.
std::string invite_form(const AppState& state, std::string_view token, bool cs,
                        std::optional<std::string_view> error, const PageForm* form, std::string_view invite_email);
// The usable token of that kind with its account's user name (empty when none), without using it
// up; none for an unusable token, another kind, or any failure.
boost::asio::awaitable<std::optional<std::pair<tokens::TokenRow, std::string>>> token_user(AppState& state,
                                                                                           std::string token,
                                                                                           tokens::TokenKind kind);

// GET and POST /account/verify
boost::asio::awaitable<http::Response> verify_get(http::Ctx& ctx);
boost::asio::awaitable<http::Response> verify_post(http::Ctx& ctx);
// GET and POST /account/reset
boost::asio::awaitable<http::Response> reset_get(http::Ctx& ctx);
boost::asio::awaitable<http::Response> reset_post(http::Ctx& ctx);
// GET and POST /account/invite
boost::asio::awaitable<http::Response> invite_get(http::Ctx& ctx);
boost::asio::awaitable<http::Response> invite_post(http::Ctx& ctx);

}  // namespace zd::routes::pages
