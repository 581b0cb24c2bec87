/*
 * Builds a request in memory, as a client would send it, and drives the service's coroutine until
 * the response is there. call() gets its request from api_request(), which leaves the JSON text to
 * body_once(). A token from session_token() fits either of the first two.
 */
#include "support/service.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "auth.hpp"
#include "support/async.hpp"

namespace zd::test {

ChunkSource body_once(std::string text) {
    // The flag lives on the heap so that copies of the source share it: the first ask gets the
    // text, later ones get the end.
    auto sent = std::make_shared<bool>(false);
    return [sent, text = std::move(text)]() -> boost::asio::awaitable<std::optional<std::string>> {
        if (*sent) co_return std::nullopt;
        *sent = true;
        co_return text;
    };
}

http::Request api_request(const std::string& method, const std::string& target, const std::string& token,
                          std::optional<std::string> json_body) {
    http::Request req;
    req.method = method;
    req.target = target;
    std::tie(req.path, req.query) = http::split_target(target);
    if (!token.empty()) req.headers.append("authorization", "Bearer " + token);
    if (json_body) {
        req.headers.append("content-type", "application/json");
        // Measured before the next line moves the string away.
        req.content_length = json_body->size();
        req.body_source = body_once(std::move(*json_body));
    }
    return req;
}

std::string session_token(AppState& state, const std::string& user_id) {
    return state.db.run_sync([&](Tx& tx) { return auth::create_session(tx, *state.config, user_id, "ip"); }).access_token;
}

http::Response call(http::Service& service, const std::string& method, const std::string& target,
                    const std::string& token, std::optional<std::string> json_body) {
    auto req = api_request(method, target, token, std::move(json_body));
    return run_sync(service.handle(req));
}

}  // namespace zd::test
