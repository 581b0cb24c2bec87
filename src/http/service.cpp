// The service: the service-wide layers (tracing, security headers, rate limit, CORS) around the
// router's handlers.
#include <chrono>
#include <span>

#include <boost/beast/http.hpp>

#include "http/conn.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "memory_budget.hpp"

namespace zd::http {

using detail::tracer;
namespace bhttp = boost::beast::http;
using boost::asio::awaitable;

namespace {

std::string status_line_text(int status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string out = std::to_string(status);
    if (!reason.empty() && reason != "<unknown-status>") {
        out += ' ';
        out.append(reason.data(), reason.size());
    }
    return out;
}

// A header that a handler set with bytes that would end the header line (CR, LF, NUL) would let
// whatever follows them be read as further headers or as the body.
// Names must be HTTP tokens for the same reason.
bool unsafe_header(const Headers& headers) {
    auto bad_value = [](std::string_view t) {
        return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    auto bad_name = [](std::string_view t) {
        static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
        if (t.empty()) return true;
        for (char c : t) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && extra.find(c) == std::string_view::npos) return true;
        }
        return false;
    };
    for (const auto& [k, v] : headers.items())
        if (bad_name(k) || bad_value(v)) return true;
    return false;
}

// The answer to what a request's work threw: the server's plain-text rejection, an error record,
// none for work the stop cancelled, or any other failure as an internal error (never a crash of
// the connection).
Response failure_answer(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const WaitEndedByStop&) {
        // Routine at a stop, not a fault: its connection is closed already.
        Response r = Response::empty(503);
        r.unanswered = true;
        return r;
    } catch (const Rejection& r) {
        return Response::text(r.status(), r.text());
    } catch (const ApiError& e) {
        return Response::error(e);
    } catch (const std::exception& e) {
        return Response::error(ApiError::internal(e.what()));
    } catch (...) {
        return Response::error(ApiError::internal("unknown exception"));
    }
}

}  // namespace

// Splits a request target into path and query. An absolute-form target
// ("http://host/path?q", as sent to proxies) is routed by its path.
std::pair<std::string, std::string> split_target(std::string_view target) {
    auto scheme_end = target.find("://");
    if (!target.starts_with("/") && scheme_end != std::string_view::npos) {
        auto scheme = target.substr(0, scheme_end);
        if (iequals(scheme, "http") || iequals(scheme, "https")) {
            auto rest = target.substr(scheme_end + 3);
            auto start = rest.find_first_of("/?");
            if (start == std::string_view::npos) return {"/", ""};
            target = rest.substr(start);
            if (target.front() == '?') return {"/", std::string(target.substr(1))};
        }
    }
    auto q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), ""};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool valid_header_value(std::string_view text) {
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
    return true;
}

CorsRules CorsRules::api(const std::vector<std::string>& configured_origins) {
    CorsRules r;
    for (const auto& o : configured_origins)
        if (valid_header_value(o)) r.origins.push_back(o);
    r.methods = "GET,HEAD,POST,PUT,PATCH,DELETE";
    r.allow_headers = "authorization,content-type";
    r.expose_headers = "retry-after,x-content-sha256";
    r.max_age = "600";
    return r;
}

CorsRules CorsRules::share() {
    CorsRules r;
    r.any_origin = true;
    r.methods = "GET,HEAD";
    r.allow_headers = "x-share-password";
    r.expose_headers = "content-disposition,content-length,x-content-sha256";
    return r;
}

std::optional<std::string> CorsRules::allow_origin(std::optional<std::string_view> origin) const {
    if (any_origin) return std::string("*");
    if (!origin) return std::nullopt;
    for (const auto& o : origins)
        if (o == *origin) return o;
    return std::nullopt;
}

Service::Service(AppState state, Router router)
    : state_(std::move(state)),
      router_(std::move(router)),
      api_cors_(CorsRules::api(state_.config->cors_origins)),
      share_cors_(CorsRules::share()) {}

awaitable<Response> Service::handle(Request& req, Pieces pieces) {
    const auto started = std::chrono::steady_clock::now();
    note_request();
    // Only the path is logged: query strings carry single-use tickets and link signatures.
    tracer()->debug("started processing request method={} path={}", req.method, req.path);
    const bool api_path = security::is_api_path(req.path);
    Response resp;
    try {
        // Rate limit: the client address by the client-IP rule, from the peer the server recorded.
        auto forwarded = req.headers.all("x-forwarded-for");
        auto ip = security::client_ip(state_.config->trust_proxy, std::span<const std::string_view>(forwarded), req.peer);
        security::enforce_rate_limit(*state_.limiter, req.method, req.path, req.headers.has("x-share-password"), ip);
        resp = co_await dispatch(req);
    } catch (...) {
        resp = failure_answer(std::current_exception());
    }
    security::apply_security_headers(resp.headers, api_path, state_.config->hsts);
    if (pieces == Pieces::Join) {
        try {
            co_await resp.join_stream();
        } catch (...) {
            resp = failure_answer(std::current_exception());
        }
        resp.join_body();
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (resp.unanswered) {
        tracer()->debug("request cancelled by the stop latency={:.0f} ms method={} path={}", ms, req.method, req.path);
    } else if (resp.status >= 500 && resp.status <= 599) {
        tracer()->error("response failed classification=Status code: {} latency={:.0f} ms method={} path={}",
                        status_line_text(resp.status), ms, req.method, req.path);
    } else {
        tracer()->debug("finished processing request latency={:.0f} ms status={}", ms, resp.status);
    }
    co_return resp;
}

awaitable<Response> Service::dispatch(Request& req) {
    auto m = router_.match(req.path);
    if (!m) co_return Response::empty(404);
    const Route& route = *m->route;
    const CorsRules* cors = route.cors == CorsGroup::Api ? &api_cors_ : route.cors == CorsGroup::Share ? &share_cors_ : nullptr;

    const Handler* handler = route.find(req.method);
    if (!handler && req.method == "HEAD") handler = route.find("GET");

    if (!handler && req.method == "OPTIONS" && cors) {
        // Preflight: answered by the rules alone; the requested method and headers are not compared.
        Response r = Response::empty(200);
        if (auto o = cors->allow_origin(req.headers.get("origin"))) r.headers.set("access-control-allow-origin", *o);
        r.headers.set("vary", cors->vary);
        r.headers.set("access-control-allow-methods", cors->methods);
        r.headers.set("access-control-allow-headers", cors->allow_headers);
        if (cors->max_age) r.headers.set("access-control-max-age", *cors->max_age);
        r.headers.set("allow", route.allow());
        co_return r;
    }

    Response resp;
    if (!handler) {
        resp = Response::empty(405);
        resp.headers.set("allow", route.allow());
    } else {
        req.body_limit = route.body_limit.value_or(state_.config->max_json_bytes);
        req.params.clear();
        bool bad_param = false;
        for (auto& [name, raw] : m->params) {
            auto decoded = percent_decode_path(raw);
            if (!decoded) {
                bad_param = true;
                break;
            }
            req.params.emplace_back(name, std::move(*decoded));
        }
        if (bad_param) {
            resp = Response::text(400, "Invalid URL: Cannot parse path parameters: invalid percent-encoding");
        } else {
            Ctx ctx(state_, req);
            try {
                resp = co_await (*handler)(ctx);
            } catch (...) {
                resp = failure_answer(std::current_exception());
            }
            if (unsafe_header(resp.headers))
                resp = Response::error(ApiError::internal("http: response header with CR, LF or NUL"));
        }
    }
    if (cors && !resp.upgrade) {
        resp.headers.set("access-control-expose-headers", cors->expose_headers);
        if (auto o = cors->allow_origin(req.headers.get("origin"))) resp.headers.set("access-control-allow-origin", *o);
        resp.headers.append("vary", cors->vary);
    }
    co_return resp;
}

}  // namespace zd::http
