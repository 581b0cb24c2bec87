#include "routes/userws.hpp"

#include <nlohmann/json.hpp>

#include "error_body.hpp"
#include "lib.hpp"
#include "routes/caller.hpp"

namespace zd::routes::userws {

boost::asio::awaitable<http::Response> ticket(http::Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    auto [token, expires_at] = ctx.state.tickets.issue_user(user.user_id, user.username);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["ticket"] = std::move(token);
    body["expires_at"] = expires_at;
    co_return http::Response::json(200, body);
}

openapi::Operation path_ticket::operation() {
    return openapi::Operation("ticket")
        .respond_ref("200", "UserTicket")
        .respond_ref("401", "ErrorBody")
        .bearer_auth();
}

void path_ticket::schemas(openapi::SchemaList& out) {
    out.emplace_back("UserTicket", openapi::object().req("ticket", openapi::str()).req("expires_at", openapi::int64()));
    ErrorBody::schemas(out);
}

openapi::Operation path_socket::operation() {
    return openapi::Operation("socket")
        .query("ticket", openapi::str(), true)
        .respond("101", "WebSocket upgrade: the user socket")
        .respond_ref("401", "ErrorBody");
}

void path_socket::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

}  // namespace zd::routes::userws
