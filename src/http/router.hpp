// Path router: patterns of literal segments and "{name}" parameters, exact and case-sensitive;
// a literal segment beats a parameter. Each path is registered once with its methods in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace zd::http {

// The cross-origin rules a route group answers with.
enum class CorsGroup { None, Api, Share };

struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // "{x}" for parameters
    std::vector<std::pair<std::string, Handler>> methods;  // registration order
    std::optional<std::uint64_t> body_limit;
    CorsGroup cors = CorsGroup::None;

    const Handler* find(std::string_view method) const;
    // "allow" value: methods in registration order, GET followed by HEAD, no repeats.
    std::string allow() const;
};

class Router {
public:
    // Adds a method to a path (the path is created on first use).
    Router& route(std::string_view pattern, std::string_view method, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route(pattern, "GET", std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route(pattern, "POST", std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route(pattern, "PUT", std::move(h)); }
    Router& patch(std::string_view pattern, Handler h) { return route(pattern, "PATCH", std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route(pattern, "DELETE", std::move(h)); }
    Router& head(std::string_view pattern, Handler h) { return route(pattern, "HEAD", std::move(h)); }
    // A body limit of its own for a path (replacing the service-wide one).
    Router& limit(std::string_view pattern, std::uint64_t bytes);
    // Gives every route of this router the CORS rules of a group.
    Router& cors(CorsGroup group);
    // Appends the routes of another router; a path registered twice is a programming error.
    Router& merge(Router other);

    struct Match {
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> params;  // raw (not decoded)
    };
    std::optional<Match> match(std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    Route& at(std::string_view pattern);
    std::vector<Route> routes_;
};

std::vector<std::string> split_path(std::string_view path);

}  // namespace zd::http
