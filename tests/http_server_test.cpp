// The server as a process: start-up, the service-wide layers, routing answers and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/server.hpp"

using zd::test::HttpResponse;
using zd::test::RawConn;
using zd::test::TestServer;

namespace {

const char* kSecurityHeaders[][2] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
    {"cross-origin-resource-policy", "cross-origin"},
};
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

void expect_security_headers(const HttpResponse& r) {
    for (auto& h : kSecurityHeaders) EXPECT_EQ(r.header(h[0]), h[1]) << h[0];
}

void expect_no_cors(const HttpResponse& r) {
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_FALSE(r.has("access-control-expose-headers"));
    EXPECT_FALSE(r.has("access-control-allow-methods"));
    EXPECT_FALSE(r.has("vary"));
}

}  // namespace

TEST(HttpServer, HealthAnswersExactBodyWithLayersApplied) {
    TestServer srv;
    auto r = srv.get("/api/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"version":"3.5.2","db":true,"mail":"off"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    expect_security_headers(r);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_FALSE(r.has("strict-transport-security"));
    // API CORS on a handler answer without "origin": exposure and vary, but no allow-origin.
    EXPECT_EQ(r.header("access-control-expose-headers"), "retry-after,x-content-sha256");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_EQ(srv.stop(), 0);
}

TEST(HttpServer, PublicConfigDefaultsAndOverrides) {
    {
        TestServer srv;
        auto r = srv.get("/api/config/public");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body,
                  R"({"registration_open":true,"max_blob_bytes":209715200,"public_url":"http://localhost:8787",)"
                  R"("email_enabled":false,"require_verified_email":false,"community_enabled":true,"invite_only":false,)"
                  R"("contact_email":null,"privacy_url":null,"terms_url":null})");
    }
    TestServer srv({.env = {{"ZD_REVEV_ALLOW_REGISTRATION", "false"},
                            {"ZD_REVEV_CONTACT_EMAIL", "ops@example.org"},
                            {"ZD_REVEV_TERMS_URL", "https://example.org/terms"},
                            {"ZD_REVEV_MAX_BLOB_BYTES", "1234"},
                            {"ZD_REVEV_SMTP_HOST", "smtp.example.org"}}});
    auto cfg = nlohmann::json::parse(srv.get("/api/config/public").body);
    EXPECT_EQ(cfg["registration_open"], false);
    EXPECT_EQ(cfg["invite_only"], true);
    EXPECT_EQ(cfg["max_blob_bytes"], 1234);
    EXPECT_EQ(cfg["contact_email"], "ops@example.org");
    EXPECT_EQ(cfg["terms_url"], "https://example.org/terms");
    EXPECT_TRUE(cfg["privacy_url"].is_null());
    EXPECT_EQ(cfg["email_enabled"], true);
    EXPECT_EQ(srv.get("/api/health").body, R"({"ok":true,"version":"3.5.2","db":true,"mail":"smtp"})");
    EXPECT_NE(srv.stderr_text().find("zd-cloud 3.5.2 mail=smtp"), std::string::npos);
}

TEST(HttpServer, OpenApiDocumentIsCompactJsonWithHealthOperations) {
    TestServer srv;
    auto a = srv.get("/api/openapi.json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.body.find('\n'), std::string::npos);
    auto doc = nlohmann::json::parse(a.body);
    EXPECT_EQ(doc["paths"]["/api/health"]["get"]["operationId"], "health");
    EXPECT_EQ(doc["paths"]["/api/config/public"]["get"]["operationId"], "public_config");
    EXPECT_TRUE(doc["components"]["schemas"].contains("Health"));
    EXPECT_TRUE(doc["components"]["schemas"].contains("PublicConfig"));
    EXPECT_EQ(srv.get("/api/openapi.json").body, a.body);
}

TEST(HttpServer, UnmatchedPathsAnswer404WithEmptyBodyAndNoCors) {
    TestServer srv;
    for (const char* path : {"/api/teams/", "/API/health", "/api/health/", "/api/healthz", "/", "/nothing",
                             "/account/verify/", "/account/other", "/s/abc/x", "/s/", "/api/health?x=1/"}) {
        auto r = srv.request("GET", path, {{"origin", "http://localhost:5190"}});
        if (std::string(path) == "/api/health?x=1/") {
            EXPECT_EQ(r.status, 200) << "the query is not part of the path";
            continue;
        }
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "") << path;
        expect_no_cors(r);
        expect_security_headers(r);
    }
}

TEST(HttpServer, UnservedMethodAnswers405WithAllowAndApiCors) {
    TestServer srv;
    for (const char* method : {"PUT", "POST", "DELETE", "PATCH"}) {
        auto r = srv.request(method, "/api/health", {{"origin", "http://localhost:5190"}});
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("allow"), "GET,HEAD");
        EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5190");
        EXPECT_EQ(r.header("access-control-expose-headers"), "retry-after,x-content-sha256");
        expect_security_headers(r);
    }
}

TEST(HttpServer, HeadRunsGetAndDropsTheBody) {
    TestServer srv;
    auto get = srv.get("/api/config/public");
    auto head = srv.request("HEAD", "/api/config/public");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST(HttpServer, PreflightFollowsApiRulesWithoutChargingTheLimiter) {
    // Two general tokens per minute: preflights must not use them up.
    TestServer srv({.env = {{"ZD_REVEV_RATE_API_PER_MIN", "2"}}});
    struct Row {
        std::optional<std::string> origin;
        std::optional<std::string> echoed;
    };
    const Row rows[] = {
        {"http://localhost:5190", "http://localhost:5190"},
        {"https://zendrofax.localhost", "https://zendrofax.localhost"},
        {"http://localhost:5190/", std::nullopt},
        {"HTTP://LOCALHOST:5190", std::nullopt},
        {"http://evil.example", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        zd::test::HeaderList h{{"access-control-request-method", "DELETE"}};
        if (row.origin) h.emplace_back("origin", *row.origin);
        auto r = srv.request("OPTIONS", "/api/health", h);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), row.echoed) << row.origin.value_or("(none)");
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET,HEAD,POST,PUT,PATCH,DELETE");
        EXPECT_EQ(r.header("access-control-allow-headers"), "authorization,content-type");
        EXPECT_EQ(r.header("access-control-max-age"), "600");
        EXPECT_EQ(r.header("vary"), kVary);
        EXPECT_EQ(r.header("allow"), "GET,HEAD");
        EXPECT_FALSE(r.has("access-control-allow-credentials"));
        expect_security_headers(r);
    }
    EXPECT_EQ(srv.get("/api/health").status, 200);
    EXPECT_EQ(srv.get("/api/health").status, 200);
    EXPECT_EQ(srv.get("/api/health").status, 429);
    // Unmatched OPTIONS is a 404 and still uncharged.
    EXPECT_EQ(srv.request("OPTIONS", "/nothing").status, 404);
}

TEST(HttpServer, ConfiguredOriginsComeFromTheConfiguration) {
    TestServer srv({.env = {{"ZD_REVEV_CORS_ORIGINS", "https://app.example, https://other.example"}}});
    auto r = srv.get("/api/health", {{"origin", "https://other.example"}});
    EXPECT_EQ(r.header("access-control-allow-origin"), "https://other.example");
    auto d = srv.get("/api/health", {{"origin", "http://localhost:5190"}});
    EXPECT_FALSE(d.has("access-control-allow-origin"));
}

TEST(HttpServer, RateLimiterAnswers429WithRetryAfterOutsideCors) {
    TestServer srv({.env = {{"ZD_REVEV_RATE_API_PER_MIN", "1"}}});
    EXPECT_EQ(srv.get("/api/health").status, 200);
    auto r = srv.get("/api/health", {{"origin", "http://localhost:5190"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("retry-after"), "60");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"rate_limited","message":"too many requests"})");
    expect_security_headers(r);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    expect_no_cors(r);
    // Unmatched paths cost a token as well.
    EXPECT_EQ(srv.get("/nothing").status, 429);
}

TEST(HttpServer, AuthPathsCostAnAuthToken) {
    // One auth token: the first request under /account/ passes (the link-expired page of a request
    // without a token), the next is refused.
    TestServer srv({.env = {{"ZD_REVEV_RATE_AUTH_PER_MIN", "1"}}});
    EXPECT_EQ(srv.get("/account/verify").status, 410);
    auto r = srv.get("/account/verify");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("retry-after"), "60");
    EXPECT_FALSE(r.has("cache-control"));
    // Other paths still pass.
    EXPECT_EQ(srv.get("/api/health").status, 200);
}

TEST(HttpServer, ClientIpFromForwardedForOnlyWithTrustProxy) {
    {
        TestServer srv({.env = {{"ZD_REVEV_RATE_API_PER_MIN", "1"}, {"ZD_REVEV_TRUST_PROXY", "true"}}});
        EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "203.0.113.9, 198.51.100.7"}}).status, 200);
        EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "198.51.100.7"}}).status, 429);
        // Another last element is another client; an unusable header falls back to the peer.
        EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "198.51.100.7, 192.0.2.10"}}).status, 200);
        EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "192.0.2.11:443"}}).status, 200);  // the peer's first
        EXPECT_EQ(srv.get("/api/health").status, 429);                                           // the peer again
    }
    TestServer srv({.env = {{"ZD_REVEV_RATE_API_PER_MIN", "1"}}});
    EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "198.51.100.1"}}).status, 200);
    EXPECT_EQ(srv.get("/api/health", {{"x-forwarded-for", "198.51.100.2"}}).status, 429);
}

TEST(HttpServer, HstsOnEveryAnswerWhenConfigured) {
    TestServer srv({.env = {{"ZD_REVEV_HSTS", "1"}}});
    for (const char* path : {"/api/health", "/nothing"}) {
        auto r = srv.get(path);
        EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000; includeSubDomains") << path;
    }
    EXPECT_FALSE(srv.get("/nothing").has("cache-control"));
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer srv;
    RawConn c(srv.port());
    for (int i = 0; i < 3; ++i) {
        c.send("GET /api/health HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = c.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true,"version":"3.5.2","db":true,"mail":"off"})");
    }
    // An unread body that is small is dropped and the connection stays usable.
    c.send("GET /api/health HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello");
    EXPECT_EQ(c.read_response().status, 200);
    c.send("GET /api/config/public HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
}

TEST(HttpServer, MalformedRequestHeadIsRefusedWithoutEndingTheServer) {
    TestServer srv;
    auto raw = srv.raw("THIS IS NOT HTTP\r\n\r\n");
    EXPECT_NE(raw.find(" 400 "), std::string::npos) << raw;
    EXPECT_EQ(srv.get("/api/health").status, 200);
}

TEST(HttpServer, SigtermLetsAnInFlightRequestFinishThenExitsZero) {
    TestServer srv;
    RawConn idle(srv.port());  // an idle keep-alive connection must not hold the exit back
    RawConn busy(srv.port());
    // Each answered once, so that the server has accepted both: one still waiting to be accepted
    // at the signal is refused with every new connection, and on a loaded machine the accept can
    // take longer than any pause before the signal.
    for (RawConn* c : {&idle, &busy}) {
        c->send("GET /api/health HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_EQ(c->read_response().status, 200);
    }
    // The declared body is not complete yet: the request is in flight until it is (whether or
    // not the server has read its head by the signal).
    busy.send("GET /api/health HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabcde");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(srv.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(srv.running()) << "exited while a request was in flight";
    // No new connections are accepted after the signal.
    busy.send("fghij");
    auto r = busy.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"version":"3.5.2","db":true,"mail":"off"})");
    EXPECT_EQ(r.header("connection"), "close");
    // It ends by itself: a second SIGTERM now would cut the stop short with a status of its own.
    // The stop ends by closing the database, which copies the write-ahead log into the file and
    // syncs both: beside other programs that keep the disk syncing each sync waits for the disk,
    // up to seconds (see the guide's stop). A bound far above that still tells a stop that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (srv.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(srv.running()) << "still running after its last request was answered";
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_EQ(srv.stderr_text().find("panic"), std::string::npos);
}

TEST(HttpServer, SigintStopsAnIdleServerWithStatusZero) {
    TestServer srv;
    EXPECT_EQ(srv.get("/api/health").status, 200);
    EXPECT_EQ(srv.stop(SIGINT), 0);
}

TEST(HttpServer, AddressInUseFailsStartWithStatusOne) {
    TestServer first;
    zd::test::TempDir dir;
    auto res = zd::test::run_command({}, {{"ZD_REVEV_BIND", first.address()}, {"ZD_REVEV_DATA_DIR", (dir.path() / "d").string()}});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out.find("listening"), std::string::npos);
    EXPECT_NE(res.err.find("zd-cloud: Address already in use"), std::string::npos) << res.err;
    EXPECT_EQ(first.get("/api/health").status, 200);
}

TEST(HttpServer, StartCreatesMissingDataDirectoryWithParents) {
    zd::test::TempDir dir;
    auto nested = dir.path() / "a" / "b" / "data";
    TestServer srv({.env = {{"ZD_REVEV_DATA_DIR", nested.string()}}});
    EXPECT_TRUE(std::filesystem::exists(nested / "zd-revev.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(nested / "secret.key"));
    EXPECT_TRUE(std::filesystem::is_directory(nested / "blobs"));
    EXPECT_EQ(srv.stop(), 0);
}

TEST(HttpServer, NonLoopbackBindWithPlainHttpPublicUrlWarns) {
    const std::string warning = "listening on a non-loopback address with an http:// public_url";
    {
        TestServer srv({.env = {{"ZD_REVEV_PUBLIC_URL", "http://example.org"}}, .bind = "0.0.0.0:0"});
        EXPECT_NE(srv.stderr_text().find(warning), std::string::npos);
    }
    {
        TestServer srv({.env = {{"ZD_REVEV_PUBLIC_URL", "https://example.org"}}, .bind = "0.0.0.0:0"});
        EXPECT_EQ(srv.stderr_text().find(warning), std::string::npos);
    }
    TestServer srv({.env = {{"ZD_REVEV_PUBLIC_URL", "http://example.org"}}});
    EXPECT_EQ(srv.stderr_text().find(warning), std::string::npos);
    EXPECT_NE(srv.stderr_text().find("zd-cloud 3.5.2 mail=off"), std::string::npos);
}

TEST(HttpServer, BadConfigurationFailsWithStatusOne) {
    zd::test::TempDir dir;
    auto res = zd::test::run_command({"--config", (dir.path() / "missing.toml").string()},
                                     {{"ZD_REVEV_DATA_DIR", (dir.path() / "d").string()}});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("zd-cloud: cannot read ", 0), 0u) << res.err;
}

TEST(HttpServer, StartFailuresPrintTheirTextAndExitOne) {
    // The data directory path is taken by a file: a file-system failure, shown with its system text.
    {
        zd::test::TempDir dir;
        std::ofstream(dir.path() / "taken") << "x";
        auto res = zd::test::run_command({}, {{"ZD_REVEV_DATA_DIR", (dir.path() / "taken").string()},
                                              {"ZD_REVEV_BIND", "127.0.0.1:0"}});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        auto line = res.err.rfind("zd-cloud: io: ");
        ASSERT_NE(line, std::string::npos) << res.err;
        EXPECT_GT(res.err.size(), line + 15);
        EXPECT_EQ(res.err.find('\n', line), res.err.size() - 1) << res.err;
    }
    // The database file is a directory: a database failure is shown by its display text, its
    // detail goes to the log.
    {
        zd::test::TempDir dir;
        std::filesystem::create_directories(dir.path() / "d" / "zd-revev.sqlite3");
        auto res = zd::test::run_command({}, {{"ZD_REVEV_DATA_DIR", (dir.path() / "d").string()},
                                              {"ZD_REVEV_BIND", "127.0.0.1:0"}});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_TRUE(res.err.ends_with("\nzd-cloud: internal error\n") || res.err == "zd-cloud: internal error\n")
            << res.err;
        EXPECT_NE(res.err.find("detail=db: "), std::string::npos) << res.err;
    }
}

namespace {
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many of a running process's mappings its allocator asked huge pages for (madvise, shown
// as the "hg" flag).
int huge_page_mappings(pid_t pid) {
    std::istringstream smaps(file_text("/proc/" + std::to_string(pid) + "/smaps"));
    int count = 0;
    for (std::string line; std::getline(smaps, line);)
        if (line.starts_with("VmFlags:") && (line + " ").find(" hg ") != std::string::npos) ++count;
    return count;
}
}  // namespace

// Where the kernel gives huge pages only on request, the server runs with its allocator asking
// for them, keeping the operator's other settings and never overriding the operator's own
// choice of that one.
TEST(HttpServer, TheServerRunsWithTheAllocatorAskingForHugePages) {
    if (file_text("/sys/kernel/mm/transparent_hugepage/enabled").find("[madvise]") == std::string::npos)
        GTEST_SKIP() << "transparent huge pages are not given on request here";
    // (The allocator reads its settings from the variable and cuts them out of the environment
    // the process started with, so the effect is what shows.)
    struct Case {
        std::optional<std::string> given;
        bool asks;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"glibc.malloc.arena_max=2", true},
        {"glibc.malloc.hugetlb=0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        zd::test::ServerOptions options;
        if (c.given) options.env.emplace_back("GLIBC_TUNABLES", *c.given);
        zd::test::TestServer srv(options);
        EXPECT_EQ(srv.get("/api/health").status, 200);
        if (c.asks) EXPECT_GT(huge_page_mappings(srv.pid()), 0);
        else EXPECT_EQ(huge_page_mappings(srv.pid()), 0);
        EXPECT_EQ(srv.stop(), 0);
    }
}

// Started again for the allocator, the server keeps the name of the file it was started as (a
// copy's or a link's name included), which ps, top, pgrep and ss show; the kernel cuts a name to
// 15 bytes. Same process, same arguments.
TEST(HttpServer, TheServerKeepsTheNameItWasStartedBy) {
    const bool restarts =
        file_text("/sys/kernel/mm/transparent_hugepage/enabled").find("[madvise]") != std::string::npos;
    namespace fs = std::filesystem;
    zd::test::TempDir dir;
    const fs::path copy = dir.path() / "sync-server-under-a-long-name";
    fs::copy_file(ZD_REVEV_EXE, copy);
    fs::permissions(copy, fs::perms::owner_all);
    const fs::path link = dir.path() / "zd-link";
    fs::create_symlink(ZD_REVEV_EXE, link);
    struct Case {
        fs::path exe;
        std::string comm;
    };
    const Case cases[] = {
        {ZD_REVEV_EXE, fs::path(ZD_REVEV_EXE).filename().string().substr(0, 15)},
        {copy, "sync-server-und"},
        {link, "zd-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe.string());
        zd::test::ServerOptions options;
        options.exe = c.exe;
        TestServer srv(options);
        EXPECT_EQ(srv.get("/api/health").status, 200);
        EXPECT_EQ(file_text("/proc/" + std::to_string(srv.pid()) + "/comm"), c.comm + "\n");
        EXPECT_EQ(file_text("/proc/" + std::to_string(srv.pid()) + "/cmdline"), c.exe.string() + std::string(1, '\0'));
        // The start again did happen where it is made.
        if (restarts) {
            EXPECT_GT(huge_page_mappings(srv.pid()), 0);
        }
        EXPECT_EQ(srv.stop(), 0);
    }
}
