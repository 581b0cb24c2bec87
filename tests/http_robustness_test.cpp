// Clients that are slow, silent, malformed or never read, and handlers that misbehave: the server
// answers or closes, keeps serving everybody else, and still shuts down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "routes/admin.hpp"
#include "support/async.hpp"
#include "support/inprocess.hpp"
#include "support/poll.hpp"
#include "support/server.hpp"
#include "support/state.hpp"

using zd::http::Ctx;
using zd::http::Response;
using zd::test::RawConn;
using namespace std::chrono_literals;

namespace {

class ShortLimits : public ::testing::Test {
protected:
    zd::test::TestState st;
    std::filesystem::path big = st.dir() / "big.bin";
    // Far more than the socket buffers of both ends hold together.
    static constexpr std::uint64_t kBigBytes = 256ull * 1024 * 1024;
    zd::test::InProcessHttp server;
    std::uint16_t port = 0;
    zd::http::ConnectionLimits limits{.head_timeout = 400ms, .body_timeout = 400ms, .write_timeout = 400ms,
                                      .header_bytes = 8 * 1024};

    void SetUp() override {
        {
            std::ofstream(big, std::ios::binary).put('x');
            std::filesystem::resize_file(big, kBigBytes);  // sparse: cheap to make
        }
        zd::http::Router r;
        r.get("/api/echo", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            co_return Response::text(200, ctx.req.path + "?" + ctx.req.query);
        });
        r.post("/api/body", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            auto body = co_await ctx.body_bytes();
            co_return Response::text(200, body);
        });
        r.get("/api/big", [this](Ctx&) -> boost::asio::awaitable<Response> {
            Response resp;
            resp.file = zd::http::FileBody{big, kBigBytes};
            co_return resp;
        });
        r.get("/api/throws-int", [](Ctx&) -> boost::asio::awaitable<Response> {
            throw 42;
            co_return Response::empty(200);
        });
        r.get("/api/header-injection", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            // A value taken from the request ends up in a header, line breaks included.
            Response resp = Response::text(200, "x");
            resp.headers.set("content-disposition", "attachment; filename=\"" + ctx.req.query + "\"");
            co_return resp;
        });
        r.cors(zd::http::CorsGroup::Api);
        port = server.start(std::make_shared<zd::http::Service>(st.state(), std::move(r)), limits);
    }

    void TearDown() override { server.stop(); }

    void expect_still_serving() {
        RawConn c(port);
        c.send("GET /api/echo?ok HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = c.read_response(3s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "/api/echo?ok");
    }

    // Sends SIGTERM and expects the server to have ended within `within`.
    void expect_shutdown_within(std::chrono::milliseconds within) {
        server.signal_shutdown();
        auto done = std::async(std::launch::async, [this] { server.join(); });
        if (done.wait_for(within) != std::future_status::ready) {
            // The server thread cannot be joined or abandoned: end the test program as failed.
            std::fprintf(stderr, "FAILED: shutdown is wedged\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace

TEST(SplitTarget, OriginAndAbsoluteForms) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/api/health", "/api/health", ""},
        {"/api/x?a=1&b=2", "/api/x", "a=1&b=2"},
        {"/api/x?", "/api/x", ""},
        {"/api/x?a=http://y/z", "/api/x", "a=http://y/z"},
        {"http://example.org/api/health", "/api/health", ""},
        {"HTTPS://example.org:8443/api/x?q=1", "/api/x", "q=1"},
        {"http://example.org", "/", ""},
        {"http://example.org?q=1", "/", "q=1"},
        {"*", "*", ""},
        {"ftp://example.org/api/health", "ftp://example.org/api/health", ""},
    };
    for (const auto& c : cases) {
        auto [path, query] = zd::http::split_target(c.target);
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(query, c.query) << c.target;
    }
}

TEST_F(ShortLimits, IdleKeepAliveConnectionIsClosed) {
    RawConn used(port);
    used.send("GET /api/echo HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(used.read_response(3s).status, 200);
    RawConn silent(port);
    const auto t0 = std::chrono::steady_clock::now();
    // Both connections are closed by the server, well before the reader gives up.
    EXPECT_EQ(silent.read_all(5s), "");
    EXPECT_EQ(used.read_all(5s), "");
    EXPECT_LT(since(t0), 3s);
    expect_still_serving();
}

TEST_F(ShortLimits, HeadThatNeverCompletesIsDropped) {
    RawConn slow(port);
    slow.send("GET /api/echo HTTP/1.1\r\nhost: x\r\nx-slow: ");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.read_all(5s), "");
    EXPECT_LT(since(t0), 3s);
    expect_still_serving();
}

TEST_F(ShortLimits, BodyThatNeverArrivesIsRefusedAndDoesNotHoldShutdown) {
    RawConn c(port);
    c.send("POST /api/body HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n12345");
    auto r = c.read_response(5s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to buffer the request body: timed out waiting for the request body");
    EXPECT_EQ(r.header("connection"), "close");
    // A second such client is in flight when the signal comes: the server still ends.
    RawConn stuck(port);
    stuck.send("POST /api/body HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n1");
    std::this_thread::sleep_for(100ms);
    expect_shutdown_within(5s);
}

TEST_F(ShortLimits, ClientThatNeverReadsDoesNotHoldShutdown) {
    RawConn reader(port);
    reader.send("GET /api/big HTTP/1.1\r\nhost: x\r\n\r\n");
    // The answer is far bigger than the socket buffers; nothing is read from here on.
    std::this_thread::sleep_for(200ms);
    expect_still_serving();
    expect_shutdown_within(5s);
}

TEST_F(ShortLimits, AFileAnswerItsClientStopsTakingIsReset) {
    // A client with a small receive buffer asks for the large file and then reads nothing for
    // longer than the write timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int rcvbuf = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /api/big HTTP/1.1\r\nhost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(1500ms);
    // Reading now, it must not get what the kernel had queued and then a clean end, as if the
    // answer had been whole: the connection was reset.
    std::uint64_t got = 0;
    ssize_t n = 0;
    std::vector<char> buf(1 << 20);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got += static_cast<std::uint64_t>(n);
    const int err = errno;
    ::close(fd);
    EXPECT_EQ(n, -1) << "a clean end after " << got << " bytes";
    EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
    EXPECT_LT(got, kBigBytes);
    expect_still_serving();
}

TEST_F(ShortLimits, OversizedHeadAnswers431AndSmallerOnesPass) {
    {
        RawConn c(port);
        c.send("GET /api/echo HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(9000, 'a') + "\r\n\r\n");
        auto r = c.read_response(3s);
        EXPECT_EQ(r.status, 431);
        EXPECT_EQ(r.header("connection"), "close");
    }
    RawConn c(port);
    c.send("GET /api/echo HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(6000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read_response(3s).status, 200);
}

TEST_F(ShortLimits, MalformedHeadsAnswer400) {
    const std::string heads[] = {
        "GET /api/echo HTTP/1.1\r\nhost: x\r\ncontent-length: abc\r\n\r\n",
        "GET /api/echo HTTP/1.1\r\nbad header line\r\n\r\n",
        "GET /api/echo HTTP/9.9\r\n\r\n",
        // Both framings at once, and a coding whose end cannot be known: request smuggling.
        "POST /api/body HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /api/body HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\nGET /api/echo HTTP/1.1\r\n\r\n",
        "POST /api/body HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\n12345",
        std::string("GET /api/echo\0 HTTP/1.1\r\n\r\n", sizeof("GET /api/echo\0 HTTP/1.1\r\n\r\n") - 1),
    };
    for (const auto& h : heads) {
        RawConn c(port);
        c.send(h);
        auto raw = c.read_all(3s);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << raw;
    }
    expect_still_serving();
}

TEST_F(ShortLimits, AbsoluteFormTargetIsRoutedByItsPath) {
    RawConn c(port);
    c.send("GET http://example.org/api/echo?a=1 HTTP/1.1\r\nhost: example.org\r\n\r\n");
    auto r = c.read_response(3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/api/echo?a=1");
}

TEST_F(ShortLimits, AnyThrownValueBecomesAnInternalError) {
    ::testing::internal::CaptureStderr();
    RawConn c(port);
    c.send("GET /api/throws-int HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = c.read_response(3s);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"internal","message":"internal error"})");
    // The same connection goes on.
    c.send("GET /api/echo HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response(3s).status, 200);
}

// Shutdown beside requests whose work has not come back: on the blocking pool, in a database
// transaction, or waiting only for time (as a long poll does).
class ShutdownBeside : public ::testing::Test {
protected:
    static constexpr auto kGrace = 300ms;
    // How long `work` runs: well past what a stop may take (the grace and a second's moment), so
    // that on a loaded machine, where the test sees the work start late, the work still ends after
    // the stop did.
    static constexpr auto kWork = 4s;
    zd::test::TestState st;
    zd::test::InProcessHttp server;
    std::uint16_t port = 0;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    void SetUp() override { start(); }

    void start() {
        zd::http::Router r;
        auto work = [this] {
            ++started;
            std::this_thread::sleep_for(kWork);
            ++finished;
        };
        r.get("/api/pool", [work](Ctx&) -> boost::asio::awaitable<Response> {
            auto task = work;
            co_await zd::run_blocking(std::move(task));
            co_return Response::text(200, "pool");
        });
        r.get("/api/db", [work](Ctx& ctx) -> boost::asio::awaitable<Response> {
            auto unit = [work](zd::Tx&) { work(); };
            co_await ctx.state.db.run(std::move(unit));
            co_return Response::text(200, "db");
        });
        r.get("/api/wait", [](Ctx&) -> boost::asio::awaitable<Response> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return Response::text(200, "waited");
        });
        r.get("/api/echo", [](Ctx&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "echo"); });
        // The whole memory budget: held for 30 s, or waited for behind the holder.
        r.get("/api/hold", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            co_await ctx.charge(ctx.state.budget.total());
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return Response::text(200, "held");
        });
        r.get("/api/charge", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            co_await ctx.charge(ctx.state.budget.total());
            co_return Response::text(200, "charged");
        });
        port = server.start(std::make_shared<zd::http::Service>(st.state(), std::move(r)), {.shutdown_grace = kGrace});
    }
};

TEST_F(ShutdownBeside, WorkStillUnderWayDoesNotHoldTheEndAndComesBackHarmlessly) {
    struct Case {
        const char* target;
        bool works;  // runs `work` (kWork)
        std::chrono::milliseconds slack;
    };
    // Work that has not come back is given a moment (a second) and then left; a request waiting
    // for nothing but time is dropped once the grace period is over.
    for (const Case& c : {Case{"/api/pool", true, 1500ms}, Case{"/api/db", true, 1500ms}, Case{"/api/wait", false, 600ms}}) {
        SCOPED_TRACE(c.target);
        // The work an earlier case left behind has come back: work still under way at the stop
        // is given its moment, which a request waiting only for time must not be charged.
        zd::test::eventually([&] { return zd::test::nothing_in_flight(st.state()); }, 10s);
        started = finished = 0;
        if (!server.running()) start();
        RawConn client(port);
        client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nhost: x\r\n\r\n");
        const auto from = std::chrono::steady_clock::now();
        while (c.works && started == 0 && since(from) < 2s) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        const std::size_t pool_at_stop = zd::blocking_in_flight();
        const std::size_t units_at_stop = st.state().db.units_in_flight();
        // The capture's file is made and removed outside the time measured: beside a disk that
        // other programs keep syncing, either can wait for the file system's journal.
        ::testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        server.stop();
        const auto took = since(t0);
        const int finished_at_stop = finished;
        ::testing::internal::GetCapturedStderr();
        EXPECT_LT(took, kGrace + c.slack)
            << "under way at the stop: " << pool_at_stop << " tasks of the blocking pool, " << units_at_stop << " units";
        EXPECT_EQ(client.read_all(2s), "") << "closed without an answer";
        if (c.works) {
            EXPECT_EQ(finished_at_stop, 0) << "the server ended before the work";
            // The work's result comes back after the server is gone, and harms nothing.
            while (finished == 0 && since(t0) < kWork + 3s) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
        }
    }
    // The process serves again.
    start();
    RawConn c(port);
    c.send("GET /api/echo HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response(3s).body, "echo");
}

// Requests still waiting for memory when the grace period ends are cancelled by the stop: a
// routine part of it, logged as such, never as internal errors or failed responses, and left
// without an answer like every other connection the stop closes.
TEST_F(ShutdownBeside, RequestsWaitingForMemoryAreCancelledWithoutErrorLines) {
    constexpr int kWaiting = 3;
    RawConn holder(port);
    holder.send("GET /api/hold HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(zd::test::eventually([&] { return st.state().budget.available() == 0; }, 30s));
    std::vector<std::unique_ptr<RawConn>> waiters;
    for (int i = 0; i < kWaiting; ++i) {
        waiters.push_back(std::make_unique<RawConn>(port));
        waiters.back()->send("GET /api/charge HTTP/1.1\r\nhost: x\r\n\r\n");
    }
    ASSERT_TRUE(zd::test::eventually([&] { return st.state().budget.waiting() == kWaiting; }, 30s));

    // The stop's own lines are seen too.
    zd::log::init(*zd::log::parse_directives("zd_revev=info,zd_revev::http=debug"));
    ::testing::internal::CaptureStderr();
    server.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    zd::log::init(*zd::log::parse_directives(zd::log::kDefaultDirectives));

    for (auto& w : waiters) EXPECT_EQ(w->read_all(2s), "") << "closed without an answer";
    EXPECT_EQ(holder.read_all(2s), "");
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    EXPECT_EQ(log.find("response failed"), std::string::npos) << log;
    EXPECT_NE(log.find("shutdown: " + std::to_string(kWaiting) + " requests waiting for memory cancelled by the stop"),
              std::string::npos)
        << log;
    std::size_t cancelled = 0;
    for (auto at = log.find("request cancelled by the stop"); at != std::string::npos;
         at = log.find("request cancelled by the stop", at + 1))
        ++cancelled;
    EXPECT_EQ(cancelled, static_cast<std::size_t>(kWaiting)) << log;
    EXPECT_EQ(st.state().budget.waiting(), 0u);
}

TEST(HeaderSafety, HandlerHeaderWithCrLfAnswers500WithoutTheInjectedLine) {
    zd::test::TestState st;
    zd::http::Router r;
    r.get("/api/h", [](Ctx&) -> boost::asio::awaitable<Response> {
        Response resp = Response::text(200, "x");
        resp.headers.set("content-disposition", "attachment; filename=\"a\"\r\nset-cookie: stolen=1");
        co_return resp;
    });
    r.get("/api/nul", [](Ctx&) -> boost::asio::awaitable<Response> {
        Response resp = Response::text(200, "x");
        resp.headers.set("x-a", std::string("a\0b", 3));
        co_return resp;
    });
    r.get("/api/name", [](Ctx&) -> boost::asio::awaitable<Response> {
        Response resp = Response::text(200, "x");
        resp.headers.set("x-a: injected\r\nx-b", "1");
        co_return resp;
    });
    r.get("/api/fine", [](Ctx&) -> boost::asio::awaitable<Response> {
        Response resp = Response::text(200, "x");
        resp.headers.set("x-a", "tab\tand \"quotes\" and \xC3\xA9");
        co_return resp;
    });
    r.cors(zd::http::CorsGroup::Api);
    auto svc = std::make_shared<zd::http::Service>(st.state(), std::move(r));
    {
        zd::http::Request req;
        req.method = "GET";
        req.path = req.target = "/api/fine";
        auto resp = zd::test::run_sync(svc->handle(req));
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers.get("x-a"), "tab\tand \"quotes\" and \xC3\xA9");
    }
    for (const char* path : {"/api/h", "/api/nul", "/api/name"}) {
        zd::http::Request req;
        req.method = "GET";
        req.path = req.target = path;
        ::testing::internal::CaptureStderr();
        auto resp = zd::test::run_sync(svc->handle(req));
        auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(resp.status, 500) << path;
        EXPECT_EQ(resp.body, R"({"error":"internal","message":"internal error"})");
        EXPECT_FALSE(resp.headers.has("content-disposition"));
        EXPECT_FALSE(resp.headers.has("x-a"));
        EXPECT_FALSE(resp.headers.has("set-cookie"));
        // Still the API's CORS and security answer.
        EXPECT_EQ(resp.headers.get("access-control-expose-headers"), "retry-after,x-content-sha256");
        EXPECT_EQ(resp.headers.get("x-frame-options"), "DENY");
        EXPECT_NE(log.find("internal error detail=http: response header"), std::string::npos) << log;
    }
}

TEST(HealthInProcess, UnusableDatabaseAnswers503) {
    zd::test::TestState st;
    // A transaction that fails with something other than ApiError leaves the connection lock
    // poisoned: every later transaction fails.
    EXPECT_ANY_THROW(st.state().db.run_sync([](zd::Tx&) -> int { throw std::runtime_error("boom"); }));
    zd::http::Router r;
    r.get("/api/health", zd::routes::admin::health);
    auto svc = std::make_shared<zd::http::Service>(st.state(), std::move(r));
    zd::http::Request req;
    req.method = "GET";
    req.path = req.target = "/api/health";
    ::testing::internal::CaptureStderr();
    auto resp = zd::test::run_sync(svc->handle(req));
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, R"({"ok":false,"version":"3.5.2","db":false,"mail":"off"})");
    EXPECT_EQ(resp.headers.get("content-type"), "application/json");
    // The tracer reports the 5xx; the handler itself logs no detail.
    EXPECT_NE(log.find("response failed classification=Status code: 503"), std::string::npos) << log;
    EXPECT_EQ(log.find("internal error detail"), std::string::npos) << log;
}

namespace {

// One request over a new IPv4 or IPv6 loopback connection; returns everything until close.
std::string exchange(bool v6, std::uint16_t port, const std::string& request) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

TEST(DualStack, ClientIpTextAndRateKeysOfIpv4AndIpv6Peers) {
    zd::test::TestState st([](zd::Config& c) { c.rate_api_per_min = 1; });
    zd::http::Router r;
    r.get("/api/ip", [](Ctx& ctx) -> boost::asio::awaitable<Response> { co_return Response::text(200, ctx.client_ip()); });
    zd::test::InProcessHttp server;
    const auto port = server.start(std::make_shared<zd::http::Service>(st.state(), std::move(r)), {}, {"::", 0});
    ASSERT_TRUE(server.address().starts_with("[::]:")) << server.address();
    const std::string get = "GET /api/ip HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";

    // An IPv4 client of the dual-stack listener is written in its mapped form.
    auto v4 = zd::test::parse_response(exchange(false, port, get));
    EXPECT_EQ(v4.status, 200);
    EXPECT_EQ(v4.body, "::ffff:127.0.0.1");
    // The IPv6 loopback is another client with a full bucket of its own.
    auto v6 = zd::test::parse_response(exchange(true, port, get));
    EXPECT_EQ(v6.status, 200);
    EXPECT_EQ(v6.body, "::1");
    // Both buckets (rate 1) are now empty.
    EXPECT_EQ(zd::test::parse_response(exchange(false, port, get)).status, 429);
    EXPECT_EQ(zd::test::parse_response(exchange(true, port, get)).status, 429);

    server.stop();
}
