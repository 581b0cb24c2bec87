// Routing, per-group CORS rules and handler answers, through the in-process HTTP service.
#include <gtest/gtest.h>

#include <memory>

#include "http/router.hpp"
#include "http/server.hpp"
#include "routes/admin.hpp"
#include "support/async.hpp"
#include "support/state.hpp"

using zd::http::CorsGroup;
using zd::http::Ctx;
using zd::http::Request;
using zd::http::Response;
using zd::http::Router;

namespace {

// Echoes the fixed body plus each captured parameter as "|name=value", so a test can read from the
// answer both which route won and what its parameters held: "param|tid=a b|iid=x". The coroutine
// reads body through the closure object, which is not copied into its frame, so the handler has to
// outlive the call.
zd::http::Handler answer(std::string body) {
    return [body](Ctx& ctx) -> boost::asio::awaitable<Response> {
        std::string out = body;
        for (const auto& [k, v] : ctx.req.params) out += "|" + k + "=" + v;
        co_return Response::text(200, out);
    };
}

// Builds one router from three groups. Each group gets its CORS rules through cors() before
// merge() joins them, and pages never calls it, so those paths stay without CORS. The patterns,
// registration orders and handler texts here are repeated in the expectations below and have to
// change together with them.
Router router_for_tests() {
    Router api;
    // The next three patterns overlap: /api/teams/mine/items/special fits all of them, which lets
    // the match test show which one takes precedence.
    api.get("/api/teams/{tid}/items/{iid}", answer("param"));
    api.get("/api/teams/{tid}/items/special", answer("literal"));
    api.get("/api/teams/mine/items/{iid}", answer("literal-first"));
    api.post("/api/ops", answer("push")).get("/api/ops", answer("pull"));
    // PUT comes before GET so that the Allow value shows registration order, and this path has its
    // own HEAD handler, unlike /api/ops.
    api.put("/api/blob", answer("put")).get("/api/blob", answer("get")).head("/api/blob", answer("head"));
    api.post("/api/limited", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
        auto body = co_await ctx.body_bytes();
        co_return Response::text(200, std::to_string(body.size()));
    });
    // Four bytes is small enough to test both sides of the limit with short literals.
    api.limit("/api/limited", 4);
    api.get("/api/versions/{v}", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, std::to_string(ctx.param_i64("v")));
    });
    api.get("/api/fail", [](Ctx&) -> boost::asio::awaitable<Response> {
        throw zd::ApiError::db("disk on fire");
        // The co_return after the throw is what makes this lambda a coroutine. Without it the
        // exception would leave the plain call that creates the awaitable, not the co_await on it,
        // and a different path would be tested. The two handlers below do the same.
        co_return Response::empty(200);
    });
    api.get("/api/crash", [](Ctx&) -> boost::asio::awaitable<Response> {
        throw std::runtime_error("unexpected");
        co_return Response::empty(200);
    });
    api.get("/api/denied", [](Ctx&) -> boost::asio::awaitable<Response> {
        throw zd::ApiError::unauthorized();
        co_return Response::empty(200);
    });
    // Sets headers that the service also deals with, so that a test can tell which are
    // overwritten, which are kept and which gain a second value.
    api.get("/api/own-headers", [](Ctx&) -> boost::asio::awaitable<Response> {
        Response r = Response::text(200, "x");
        r.headers.set("x-frame-options", "SAMEORIGIN");
        r.headers.set("cache-control", "public, max-age=60");
        r.headers.set("content-security-policy", "default-src 'self'");
        r.headers.set("vary", "accept-encoding");
        r.headers.set("access-control-allow-origin", "https://handler.example");
        co_return r;
    });
    api.cors(CorsGroup::Api);
    Router share;
    share.get("/s/{sid}", answer("share")).cors(CorsGroup::Share);
    Router pages;
    pages.get("/account/verify", answer("page")).post("/account/verify", answer("page-post"));
    Router all;
    all.merge(std::move(api)).merge(std::move(share)).merge(std::move(pages));
    return all;
}

class Service : public ::testing::Test {
protected:
    zd::test::TestState st;
    // Declared after st because its initialiser calls st.state(): members are built in declaration
    // order and destroyed in reverse, so the service also goes before the state it was given.
    std::shared_ptr<zd::http::Service> svc =
        std::make_shared<zd::http::Service>(st.state(), router_for_tests());

    // Sends one request through the service without a socket. The target is split at the first
    // '?': "/api/fail?ticket=x" gives path "/api/fail" and query "ticket=x". With no '?', q is
    // npos, so substr takes the whole target and query stays unset.
    Response call(std::string method, std::string target, zd::test::HeaderList headers = {}) {
        Request req;
        req.method = std::move(method);
        req.target = target;
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        for (auto& [k, v] : headers) req.headers.append(k, v);
        req.peer = zd::security::IpAddr::parse("127.0.0.1");
        req.peer_text = "127.0.0.1";
        return zd::test::run_sync(svc->handle(req));
    }
};

}  // namespace

// Literals win from the left: for /api/teams/mine/items/special the literal "mine" in the third
// segment decides before the literal "special" in the fifth is considered. Empty segments,
// trailing slashes and a different letter case give no match.
TEST(RouterMatch, LiteralSegmentsBeatParametersAndMatchingIsExact) {
    auto r = router_for_tests();
    struct Case {
        const char* path;
        const char* pattern;  // nullptr: no match
    };
    const Case cases[] = {
        {"/api/teams/t1/items/i1", "/api/teams/{tid}/items/{iid}"},
        {"/api/teams/t1/items/special", "/api/teams/{tid}/items/special"},
        {"/api/teams/mine/items/special", "/api/teams/mine/items/{iid}"},
        {"/api/teams/mine/items/x", "/api/teams/mine/items/{iid}"},
        {"/api/teams/t1/items/", nullptr},
        {"/api/teams//items/x", nullptr},
        {"/api/teams/t1/items/i1/", nullptr},
        {"/API/ops", nullptr},
        {"/api/ops/", nullptr},
        {"/api/op", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.path);
        if (!c.pattern) {
            EXPECT_FALSE(m.has_value()) << c.path;
            continue;
        }
        // ASSERT, not EXPECT, because the next line dereferences m and must not run without a
        // match.
        ASSERT_TRUE(m.has_value()) << c.path;
        EXPECT_EQ(m->route->pattern, c.pattern) << c.path;
    }
}

TEST(RouterMatch, AllowListsMethodsInRegistrationOrderWithHeadAfterGet) {
    Router r;
    auto h = answer("x");
    r.get("/a", h).post("/a", h);
    // HEAD has a handler of its own here and is still listed once, while /a and /c get it implied
    // by GET. /d has no GET, so no HEAD appears.
    r.put("/b", h).get("/b", h).head("/b", h);
    r.post("/c", h).get("/c", h);
    r.del("/d", h);
    EXPECT_EQ(r.match("/a")->route->allow(), "GET,HEAD,POST");
    EXPECT_EQ(r.match("/b")->route->allow(), "PUT,GET,HEAD");
    EXPECT_EQ(r.match("/c")->route->allow(), "POST,GET,HEAD");
    EXPECT_EQ(r.match("/d")->route->allow(), "DELETE");
    // A second handler for the same method and path is refused, whether it is added directly or
    // arrives through merge(). The dup router is valid by itself; the clash only appears when it
    // joins r.
    EXPECT_THROW(r.get("/a", h), std::logic_error);
    Router dup;
    dup.get("/a", h);
    EXPECT_THROW(r.merge(std::move(dup)), std::logic_error);
}

TEST_F(Service, ParametersArePercentDecodedAndMethodsDispatched) {
    auto r = call("GET", "/api/teams/a%20b/items/%C3%A9");
    EXPECT_EQ(r.status, 200);
    // %C3%A9 is the UTF-8 form of one character and arrives as those two bytes.
    EXPECT_EQ(r.body, "param|tid=a b|iid=\xC3\xA9");
    // Two kinds of bad escape: ZZ is not hexadecimal, while FF decodes to a byte that can't occur
    // in UTF-8. Both are the client's error, hence 400.
    EXPECT_EQ(call("GET", "/api/teams/x/items/%ZZ").status, 400);
    EXPECT_EQ(call("GET", "/api/teams/x/items/%FF").status, 400);
    EXPECT_EQ(call("POST", "/api/ops").body, "push");
    EXPECT_EQ(call("GET", "/api/ops").body, "pull");
    // HEAD runs GET unless the path has its own HEAD handler.
    EXPECT_EQ(call("HEAD", "/api/ops").body, "pull");
    EXPECT_EQ(call("HEAD", "/api/blob").body, "head");
    auto bad = call("DELETE", "/api/blob");
    EXPECT_EQ(bad.status, 405);
    EXPECT_EQ(bad.headers.get("allow"), "PUT,GET,HEAD");
    EXPECT_EQ(call("GET", "/api/versions/12").body, "12");
    // The pattern matches any text, so the refusal comes from param_i64 in the handler, and it is
    // plain text, not the JSON error body.
    auto v = call("GET", "/api/versions/twelve");
    EXPECT_EQ(v.status, 400);
    EXPECT_EQ(v.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Service, ShareRoutesHaveOpenCors) {
    // The second round sends no origin header at all: the wildcard must not depend on one.
    for (auto origin : {std::optional<std::string>("https://anyone.example"), std::optional<std::string>()}) {
        zd::test::HeaderList h;
        if (origin) h.emplace_back("origin", *origin);
        auto r = call("GET", "/s/abc", h);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
        EXPECT_EQ(r.headers.get("access-control-expose-headers"), "content-disposition,content-length,x-content-sha256");
        EXPECT_FALSE(r.headers.has("cache-control"));
    }
    // No OPTIONS handler is registered for the path; the answer comes from the group's rules and
    // the methods of the route.
    auto pre = call("OPTIONS", "/s/abc", {{"origin", "https://anyone.example"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.headers.get("access-control-allow-methods"), "GET,HEAD");
    EXPECT_EQ(pre.headers.get("access-control-allow-headers"), "x-share-password");
    EXPECT_FALSE(pre.headers.has("access-control-max-age"));
    EXPECT_EQ(pre.headers.get("allow"), "GET,HEAD");
    EXPECT_EQ(pre.headers.get("x-frame-options"), "DENY");
}

// Without a CORS group an OPTIONS request is just an unserved method: 405 with Allow, where the
// other groups answer 200.
TEST_F(Service, PagesHaveNoCorsAndOptionsIsNotServed) {
    auto r = call("OPTIONS", "/account/verify", {{"origin", "http://localhost:5190"}});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get("allow"), "GET,HEAD,POST");
    EXPECT_FALSE(r.headers.has("access-control-allow-origin"));
    EXPECT_FALSE(r.headers.has("access-control-allow-methods"));
    auto g = call("GET", "/account/verify", {{"origin", "http://localhost:5190"}});
    EXPECT_EQ(g.status, 200);
    EXPECT_FALSE(g.headers.has("access-control-allow-origin"));
    EXPECT_FALSE(g.headers.has("access-control-expose-headers"));
    EXPECT_FALSE(g.headers.has("vary"));
}

TEST_F(Service, ServerErrorLogNamesThePathButNotTheQuery) {
    // Query strings carry single-use tickets and link signatures; they must not reach the log.
    ::testing::internal::CaptureStderr();
    auto r = call("GET", "/api/fail?ticket=s3cr3t-ticket");
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log.find("response failed classification=Status code: 500"), std::string::npos) << log;
    EXPECT_NE(log.find("path=/api/fail"), std::string::npos) << log;
    // The log must be searched for the value itself, as it could leak under any field name.
    EXPECT_EQ(log.find("s3cr3t-ticket"), std::string::npos) << log;
}

// A database error and a foreign exception must look the same to the client, so neither reveals
// its cause. CORS headers are still due on errors, or a browser script could not read the status
// and body.
TEST_F(Service, ErrorsBecomeTheJsonErrorBodyWithCors) {
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/api/fail", 500, R"({"error":"internal","message":"internal error"})"},
        {"/api/crash", 500, R"({"error":"internal","message":"internal error"})"},
        {"/api/denied", 401, R"({"error":"unauthorized","message":"authentication required"})"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto r = call("GET", c.path, {{"origin", "http://localhost:5190"}});
        auto log = ::testing::internal::GetCapturedStderr();
        // Server errors are traced at error level; the internal detail goes to the log only.
        bool server_error = c.status >= 500;
        // Compares two booleans, so the 401 row also checks that the line is absent, not only that
        // the 500 rows have it.
        EXPECT_EQ(log.find("zd_revev::http: response failed classification=Status code: 500") != std::string::npos,
                  server_error)
            << log;
        if (server_error) {
            EXPECT_NE(log.find("internal error detail="), std::string::npos) << log;
        }
        // "fire" comes from the "disk on fire" text thrown by /api/fail, which may reach the log
        // but not the body.
        EXPECT_EQ(r.body.find("fire"), std::string::npos);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers.get("content-type"), "application/json");
        EXPECT_FALSE(r.headers.has("retry-after"));
        EXPECT_EQ(r.headers.get("access-control-allow-origin"), "http://localhost:5190");
    }
}

TEST_F(Service, SecurityAndCorsHeadersOverHandlerHeaders) {
    auto r = call("GET", "/api/own-headers", {{"origin", "http://localhost:5191"}});
    // all() is used where get() would not do: it shows that the handler's value was replaced and
    // not joined by a second one.
    EXPECT_EQ(r.headers.all("x-frame-options"), std::vector<std::string_view>{"DENY"});
    EXPECT_EQ(r.headers.get("cache-control"), "public, max-age=60");
    EXPECT_EQ(r.headers.get("content-security-policy"), "default-src 'self'");
    EXPECT_EQ(r.headers.all("access-control-allow-origin"), std::vector<std::string_view>{"http://localhost:5191"});
    // Vary is the exception: both values are needed, since the answer depends on the handler's
    // header as well as on the CORS ones, so the service appends its own.
    auto vary = r.headers.all("vary");
    ASSERT_EQ(vary.size(), 2u);
    EXPECT_EQ(vary[0], "accept-encoding");
    EXPECT_EQ(vary[1], "origin, access-control-request-method, access-control-request-headers");
    // Not a configured origin: no allow-origin is due, so the handler's own value stays.
    auto other = call("GET", "/api/own-headers", {{"origin", "https://evil.example"}});
    EXPECT_EQ(other.headers.get("access-control-allow-origin"), "https://handler.example");
}

TEST_F(Service, RouteBodyLimitReplacesTheServiceWideOne) {
    auto body = [&](std::string text) {
        Request req;
        req.method = "POST";
        req.path = req.target = "/api/limited";
        req.peer = zd::security::IpAddr::parse("127.0.0.1");
        // Shared through a pointer, so the flag survives between calls and across copies of the
        // closure. The first call hands out the text, the next returns nullopt, which ends the
        // body.
        auto sent = std::make_shared<bool>(false);
        req.body_source = [sent, text]() -> boost::asio::awaitable<std::optional<std::string>> {
            if (*sent) co_return std::nullopt;
            *sent = true;
            co_return text;
        };
        // No content-length is set, so the limit can only be noticed by counting the bytes as they
        // are read.
        return zd::test::run_sync(svc->handle(req));
    };
    // The limit is inclusive: four bytes pass and the fifth is refused.
    EXPECT_EQ(body("1234").body, "4");
    auto r = body("12345");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(CorsRulesTest, InvalidConfiguredOriginsAreDropped) {
    // The bytes 0x01 and 0x7f are control characters and drop the entry; a tab does not, nor does
    // an empty entry. A \x escape takes in every hexadecimal digit that follows, so a letter from
    // a to f straight after it would change the byte.
    auto rules = zd::http::CorsRules::api({"https://ok.example", "bad\x01origin", "", "tab\tok", "del\x7f"});
    EXPECT_EQ(rules.origins, (std::vector<std::string>{"https://ok.example", "", "tab\tok"}));
    EXPECT_EQ(rules.allow_origin("bad\x01origin"), std::nullopt);
    EXPECT_EQ(rules.allow_origin("https://ok.example"), "https://ok.example");
    EXPECT_EQ(rules.allow_origin(std::nullopt), std::nullopt);
}

TEST(HealthInProcess, DatabaseProbeAnswersRepeatedly) {
    zd::test::TestState st;
    Router r;
    r.get("/api/health", zd::routes::admin::health);
    auto svc = std::make_shared<zd::http::Service>(st.state(), std::move(r));
    // Repeated on one service, because a probe that spoils its connection or statement would pass
    // the first time and fail afterwards.
    for (int i = 0; i < 3; ++i) {
        Request req;
        req.method = "GET";
        req.path = req.target = "/api/health";
        auto resp = zd::test::run_sync(svc->handle(req));
        EXPECT_EQ(resp.status, 200) << i;
        EXPECT_EQ(resp.body, R"({"ok":true,"version":"3.5.2","db":true,"mail":"off"})");
    }
}

// The blob route accepts the configured maximum plus 1024 bytes. UINT64_MAX - 1024 reaches
// UINT64_MAX exactly; one more would wrap to 0 and refuse every upload, so the sum has to stop at
// UINT64_MAX.
TEST(AppAssembly, RouteGroupsAndTheSaturatingBlobLimit) {
    const std::string blob = "/api/teams/{tid}/blobs/{sha}";
    struct Case {
        std::uint64_t max_blob;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {209715200, 209715200 + 1024},
        {UINT64_MAX - 1024, UINT64_MAX},
        {UINT64_MAX - 1023, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        zd::test::TestState st([&](zd::Config& cfg) { cfg.max_blob_bytes = c.max_blob; });
        auto svc = zd::app(st.state());
        // Without this flag a renamed blob route would skip its limit check and the test would
        // still pass.
        bool blob_seen = false;
        for (const auto& route : svc->router().routes()) {
            const auto& p = route.pattern;
            if (p.starts_with("/api/")) {
                EXPECT_EQ(route.cors, CorsGroup::Api) << p;
            } else if (p.starts_with("/s/")) {
                EXPECT_EQ(route.cors, CorsGroup::Share) << p;
            } else {
                EXPECT_TRUE(p.starts_with("/account/")) << p;
                EXPECT_EQ(route.cors, CorsGroup::None) << p;
            }
            if (p == blob) {
                blob_seen = true;
                EXPECT_EQ(route.body_limit, c.expected) << c.max_blob;
            } else if (p == "/api/me/avatar") {
                // 1049600 is 1048576 + 1024, and it stays the same whatever max_blob_bytes is.
                EXPECT_EQ(route.body_limit, 1049600u);
            } else {
                // No value means that the route has no limit of its own, so a new route with one
                // needs a branch here.
                EXPECT_EQ(route.body_limit, std::nullopt) << p;
            }
        }
        EXPECT_TRUE(blob_seen);
    }
}
