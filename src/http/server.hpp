// The HTTP service (router plus the service-wide layers) and the HTTP/1.1 server that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "lib.hpp"

namespace zd::http {

// Header values of one group's cross-origin rules, fixed when the service is built.
struct CorsRules {
    bool any_origin = false;
    std::vector<std::string> origins;  // exact matches
    std::string methods;
    std::string allow_headers;
    std::string expose_headers;
    std::optional<std::string> max_age;
    std::string vary = "origin, access-control-request-method, access-control-request-headers";

    static CorsRules api(const std::vector<std::string>& configured_origins);
    static CorsRules share();
    // The "access-control-allow-origin" value due for a request's first "origin" header.
    std::optional<std::string> allow_origin(std::optional<std::string_view> origin) const;
};

// A configured origin is usable when every byte is a tab, or 0x20 and above but not 0x7F.
bool valid_header_value(std::string_view text);

class Service {
public:
    Service(AppState state, Router router);

    // Every layer, outermost first: tracing, security headers, rate limit, body limit, CORS,
    // route body limit, handler. Never throws.
    boost::asio::awaitable<Response> handle(Request& req);

    AppState& state() { return state_; }
    const Router& router() const { return router_; }

private:
    boost::asio::awaitable<Response> dispatch(Request& req);

    AppState state_;
    Router router_;
    CorsRules api_cors_;
    CorsRules share_cors_;
};

// Binds the listener, reports the bound address ("127.0.0.1:8787", "[::1]:8787") through
// `on_bound`, serves until SIGINT or SIGTERM, then stops accepting, closes idle connections and
// waits for in-flight requests (not for upgraded connections). Throws boost::system::system_error
// when the address cannot be bound or read.
void serve_http(std::shared_ptr<Service> service, const SocketAddr& bind,
                const std::function<void(const std::string&)>& on_bound);

}  // namespace zd::http
