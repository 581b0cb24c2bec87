// Administration routes: health and public configuration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "openapi.hpp"

namespace zd::routes::admin {

// GET /api/health: {"ok","version","db","mail"}; 200 when the database answers, else 503.
boost::asio::awaitable<http::Response> health(http::Ctx& ctx);
// GET /api/config/public: the ten public settings.
boost::asio::awaitable<http::Response> public_config(http::Ctx& ctx);

// API description of the two operations.
struct path_health {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_public_config {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::admin
