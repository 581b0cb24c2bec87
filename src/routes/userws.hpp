// The user websocket. Only its ticket endpoint exists so far; the socket itself comes with chat.
#pragma once

#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"

namespace zd::routes::userws {

// The query of GET /api/ws.
struct UserWsQuery {
    std::string ticket;
    static constexpr auto fields() { return std::tuple{jsonutil::field("ticket", &UserWsQuery::ticket)}; }
};

// POST /api/ws-ticket: a ticket for the user socket, good for 60 seconds and one attempt.
boost::asio::awaitable<http::Response> ticket(http::Ctx& ctx);

// API description.
struct path_ticket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
// GET /api/ws (registered once the socket exists).
struct path_socket {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::userws
