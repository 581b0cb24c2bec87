// Requests handed straight to an http::Service, without a socket: the way a client with a
// session token and a JSON body calls the API.
//
//   http::Service service{state, routes::api_router(1 << 20)};
//   auto r = zd::test::call(service, "POST", "/api/teams", token, R"({"name":"Studio"})");
//   EXPECT_EQ(r.status, 201);
#pragma once

#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "stream.hpp"

namespace zd::test {

// A body source that yields `text` in one piece, then the end.
ChunkSource body_once(std::string text);

// `target` split into path and query; "authorization: Bearer TOKEN" unless `token` is empty; a
// JSON body with its content type and length when given.
http::Request api_request(const std::string& method, const std::string& target, const std::string& token = {},
                          std::optional<std::string> json_body = std::nullopt);

// The access token of a new session of `user_id` (from peer "ip"), for the authorization header.
std::string session_token(AppState& state, const std::string& user_id);

// Runs the service on api_request(...) to its answer.
http::Response call(http::Service& service, const std::string& method, const std::string& target,
                    const std::string& token = {}, std::optional<std::string> json_body = std::nullopt);

}  // namespace zd::test
