/*
 * Keeps a flat list of routes and picks one for a request path by comparing segments. Patterns and
 * paths are both cut by split_path, so they are compared position by position. Matching ignores
 * the method, which is looked up separately in the matched route with find.
 */
#include "http/router.hpp"

#include <stdexcept>

namespace zd::http {

namespace {
// The size test comes first because front() and back() are undefined on an empty segment, which
// split_path can produce.
bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

std::vector<std::string> split_path(std::string_view path) {
    // "/a/b" -> {"a","b"}; "/a/" -> {"a",""} so that a trailing slash never matches "/a".
    std::vector<std::string> out;
    // An empty result means "not a path"; "/" gives one empty segment instead, so match can tell
    // them apart.
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.emplace_back(path.substr(start));
            return out;
        }
        out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

const Handler* Route::find(std::string_view method) const {
    for (const auto& [m, h] : methods)
        if (m == method) return &h;
    return nullptr;
}

std::string Route::allow() const {
    std::vector<std::string> names;
    auto add = [&](const std::string& m) {
        for (const auto& n : names)
            if (n == m) return;
        names.push_back(m);
    };
    for (const auto& [m, h] : methods) {
        add(m);
        if (m == "GET") add("HEAD");
    }
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

// The reference points into routes_, so adding another route may invalidate it. Patterns are
// compared as text: "/a/{x}" and "/a/{y}" are two routes.
Route& Router::at(std::string_view pattern) {
    for (auto& r : routes_)
        if (r.pattern == pattern) return r;
    Route r;
    r.pattern = std::string(pattern);
    r.segments = split_path(pattern);
    routes_.push_back(std::move(r));
    return routes_.back();
}

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler) {
    auto& r = at(pattern);
    if (r.find(method)) throw std::logic_error("method registered twice: " + std::string(method) + " " + r.pattern);
    r.methods.emplace_back(std::string(method), std::move(handler));
    return *this;
}

Router& Router::limit(std::string_view pattern, std::uint64_t bytes) {
    at(pattern).body_limit = bytes;
    return *this;
}

Router& Router::cors(CorsGroup group) {
    // Reaches only the routes registered so far; later ones keep CorsGroup::None.
    for (auto& r : routes_) r.cors = group;
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.routes_) {
        for (const auto& mine : routes_)
            if (mine.pattern == r.pattern) throw std::logic_error("path registered twice: " + r.pattern);
        routes_.push_back(std::move(r));
    }
    return *this;
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    auto segs = split_path(path);
    if (segs.empty()) return std::nullopt;
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            // A parameter refuses an empty segment, so "/a/" does not match "/a/{x}".
            if (is_param(r.segments[i])) ok = !segs[i].empty();
            else ok = r.segments[i] == segs[i];
        }
        if (!ok) continue;
        if (!best) {
            best = &r;
            continue;
        }
        // The first segment where the two differ in kind decides: a literal wins.
        for (std::size_t i = 0; i < segs.size(); ++i) {
            // For "/a/b", "/a/{x}" beats "/{y}/b" at segment 0, whatever follows. If no segment
            // differs in kind, the earlier registered route stays.
            bool a = is_param(r.segments[i]), b = is_param(best->segments[i]);
            if (a == b) continue;
            if (!a) best = &r;
            break;
        }
    }
    if (!best) return std::nullopt;
    Match m;
    // Points into routes_, so the match is good only while the router lives and its list is
    // unchanged.
    m.route = best;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& s = best->segments[i];
        // Strips the braces: "{id}" has size 4, so substr(1, 2) gives "id".
        if (is_param(s)) m.params.emplace_back(s.substr(1, s.size() - 2), segs[i]);
    }
    return m;
}

}  // namespace zd::http
