// What goes over the wire: answer framing (status line, length, connection token, bodies that
// must not be sent), file answers in pieces, request bodies gathered into large pulls, and
// graceful shutdown with requests in flight on many connections at once.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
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

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

class Wire : public ::testing::Test {
protected:
    zd::test::TestState st;
    // Not a multiple of any read or write size.
    const std::string content = random_bytes(2 * 1024 * 1024 + 12345, 7);
    std::filesystem::path file = st.dir() / "content.bin";
    zd::test::InProcessHttp server;
    std::shared_ptr<zd::http::Service> service;
    std::uint16_t port = 0;
    // Pieces of request bodies handed to `/w/pulls` so far, on every connection.
    std::atomic<std::size_t> pulled{0};

    void SetUp() override {
        std::ofstream(file, std::ios::binary) << content;
        zd::http::Router r;
        r.get("/w/text", [](Ctx&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "hello"); });
        // Any status with a body the handler set: 1xx-free statuses without a body must drop it.
        r.get("/w/status", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            Response resp = Response::text(std::stoi(ctx.req.query), "abc");
            co_return resp;
        });
        // The file, announced with the length in the query ("" for its real length).
        r.get("/w/file", [this](Ctx& ctx) -> boost::asio::awaitable<Response> {
            Response resp;
            resp.headers.set("content-type", "application/octet-stream");
            const std::uint64_t length = ctx.req.query.empty() ? content.size() : std::stoull(ctx.req.query);
            resp.file = zd::http::FileBody{file, length};
            co_return resp;
        });
        // Echoes the body and reports the pieces it came in.
        r.post("/w/pulls", [this](Ctx& ctx) -> boost::asio::awaitable<Response> {
            auto source = ctx.body_stream();
            std::string all;
            std::size_t pulls = 0;
            std::size_t largest = 0;
            for (;;) {
                auto chunk = co_await source();
                if (!chunk) break;
                ++pulls;
                ++pulled;
                largest = std::max(largest, chunk->size());
                all += *chunk;
            }
            Response resp = Response::text(200, std::move(all));
            resp.headers.set("x-pulls", std::to_string(pulls));
            resp.headers.set("x-largest", std::to_string(largest));
            co_return resp;
        });
        r.get("/w/own-connection", [](Ctx&) -> boost::asio::awaitable<Response> {
            Response resp = Response::text(200, "own");
            resp.headers.set("connection", "x-custom");
            co_return resp;
        });
        r.get("/w/slow", [](Ctx&) -> boost::asio::awaitable<Response> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 400ms);
            co_await t.async_wait(boost::asio::use_awaitable);
            co_return Response::text(200, "slow done");
        });
        // A body in pieces: its own texts around a large shared one (and an empty one).
        r.get("/w/pieces", [this](Ctx& ctx) -> boost::asio::awaitable<Response> {
            auto shared = std::make_shared<const std::string>(content);
            std::vector<zd::http::BodyPiece> pieces;
            pieces.push_back(zd::http::BodyPiece::take("<"));
            pieces.push_back(zd::http::BodyPiece::keep(shared, *shared));
            pieces.push_back(zd::http::BodyPiece::keep(shared, std::string_view(*shared).substr(0, 0)));
            pieces.push_back(zd::http::BodyPiece::take(""));
            pieces.push_back(zd::http::BodyPiece::keep(shared, std::string_view(*shared).substr(10, 5)));
            pieces.push_back(zd::http::BodyPiece::take(">"));
            Response resp = Response::json_pieces(200, std::move(pieces));
            if (ctx.req.query == "own-connection") resp.headers.set("connection", "x-custom");
            co_return resp;
        });
        r.cors(zd::http::CorsGroup::Api);
        service = std::make_shared<zd::http::Service>(st.state(), std::move(r));
        port = server.start(service);
    }

    void TearDown() override { server.stop(); }
};

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST_F(Wire, AnswersAreFramedSoThatTheNextOneFollowsExactly) {
    struct Case {
        std::string request;
        bool head;
        int status;
        std::optional<std::string> length;  // Content-Length expected, none for absent
        std::string body;
    };
    const Case cases[] = {
        {"GET /w/text HTTP/1.1", false, 200, "5", "hello"},
        {"HEAD /w/text HTTP/1.1", true, 200, "5", ""},
        {"GET /w/status?204 HTTP/1.1", false, 204, std::nullopt, ""},
        {"GET /w/status?304 HTTP/1.1", false, 304, std::nullopt, ""},
        {"GET /w/status?404 HTTP/1.1", false, 404, "3", "abc"},
        {"GET /w/nothing-here HTTP/1.1", false, 404, "0", ""},
    };
    // All on one connection: a body sent where none is due would be read as the next status line.
    RawConn c(port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        c.send(k.request + "\r\nhost: x\r\n\r\n");
        auto r = k.head ? c.read_head_response(5s) : c.read_response(5s);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("content-length"), k.length);
        EXPECT_EQ(r.all("content-length").size(), k.length ? 1u : 0u);
        EXPECT_FALSE(r.has("connection"));
        EXPECT_EQ(r.body, k.body);
        // The service-wide layers still reach every answer.
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
    c.send("GET /w/text HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    const std::string last = c.read_all(5s);
    EXPECT_EQ(status_line(last), "HTTP/1.1 200 OK");
    auto r = zd::test::parse_response(last);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.body, "hello");
}

TEST_F(Wire, Http10KeepsTheConnectionOnlyWhenAsked) {
    {
        RawConn c(port);
        c.send("GET /w/text HTTP/1.0\r\n\r\n");
        const std::string raw = c.read_all(5s);
        EXPECT_EQ(status_line(raw), "HTTP/1.0 200 OK");
        auto r = zd::test::parse_response(raw);
        EXPECT_FALSE(r.has("connection"));
        EXPECT_EQ(r.body, "hello");
    }
    RawConn c(port);
    c.send("GET /w/text HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
    auto first = c.read_response(5s);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("connection"), "keep-alive");
    c.send("GET /w/status?201 HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
    auto second = c.read_response(5s);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(second.body, "abc");
}

TEST_F(Wire, HandlerConnectionTokensAreKeptBesideTheKeepAliveDecision) {
    RawConn c(port);
    c.send("GET /w/own-connection HTTP/1.1\r\nhost: x\r\n\r\n");
    auto kept = c.read_response(5s);
    EXPECT_EQ(kept.body, "own");
    EXPECT_EQ(kept.header("connection"), "x-custom");
    c.send("GET /w/own-connection HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    auto last = zd::test::parse_response(c.read_all(5s));
    EXPECT_EQ(last.body, "own");
    auto token = last.header("connection").value_or("");
    EXPECT_NE(token.find("x-custom"), std::string::npos) << token;
    EXPECT_NE(token.find("close"), std::string::npos) << token;
}

TEST_F(Wire, FileAnswersArriveWholeAndKeepTheConnection) {
    RawConn c(port);
    c.send("GET /w/file HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = c.read_response(10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    ASSERT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content);

    c.send("HEAD /w/file HTTP/1.1\r\nhost: x\r\n\r\n");
    auto h = c.read_head_response(5s);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(content.size()));

    // A prefix of the file, and an empty one.
    c.send("GET /w/file?1048577 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto p = c.read_response(10s);
    EXPECT_EQ(p.header("content-length"), "1048577");
    EXPECT_TRUE(p.body == content.substr(0, 1048577));
    c.send("GET /w/file?0 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto z = c.read_response(5s);
    EXPECT_EQ(z.status, 200);
    EXPECT_EQ(z.header("content-length"), "0");

    // The connection is still in step after all of them.
    c.send("GET /w/text HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response(5s).body, "hello");
}

TEST_F(Wire, BodiesInPiecesArriveWholeAndInStep) {
    const std::string expected = "<" + content + content.substr(10, 5) + ">";
    RawConn c(port);
    for (const std::string query : {"", "own-connection"}) {
        SCOPED_TRACE(query);
        c.send("GET /w/pieces?" + query + " HTTP/1.1\r\nhost: x\r\n\r\n");
        auto r = c.read_response(10s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
        EXPECT_EQ(r.header("content-type"), "application/json");
        ASSERT_EQ(r.body.size(), expected.size());
        EXPECT_TRUE(r.body == expected);

        c.send("HEAD /w/pieces?" + query + " HTTP/1.1\r\nhost: x\r\n\r\n");
        auto h = c.read_head_response(5s);
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.header("content-length"), std::to_string(expected.size()));
    }
    // Nothing of a body was sent after the HEAD answers: the connection is still in step.
    c.send("GET /w/text HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response(5s).body, "hello");

    // Every other reader of an answer gets the pieces joined.
    zd::http::Request req;
    req.method = "GET";
    req.target = req.path = "/w/pieces";
    auto resp = zd::test::run_sync(service->handle(req));
    EXPECT_TRUE(resp.more.empty());
    EXPECT_TRUE(resp.body == expected);
}

TEST_F(Wire, FileShorterThanAnnouncedEndsTheConnection) {
    const std::uint64_t announced = content.size() + 1000;
    RawConn c(port);
    c.send("GET /w/file?" + std::to_string(announced) + " HTTP/1.1\r\nhost: x\r\n\r\n");
    // The client sees the connection end before the announced length: never a silent short body
    // followed by a next answer.
    const std::string raw = c.read_all(10s);
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(zd::test::parse_response(raw.substr(0, head_end + 4)).header("content-length"), std::to_string(announced));
    EXPECT_LT(raw.size() - head_end - 4, announced);
    RawConn again(port);
    again.send("GET /w/text HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(again.read_response(5s).body, "hello");
}

TEST_F(Wire, LargeBodiesArriveInBoundedPiecesOfWhatEachReadBrought) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 5, 11);
    RawConn c(port);
    c.send("POST /w/pulls HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n");
    // Sent in uneven pieces, as a network delivers it.
    for (std::size_t at = 0; at < body.size(); at += 300000) c.send(body.substr(at, 300000));
    auto r = c.read_response(20s);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
    // A connection holds at most a piece of a body at a time, however large the body...
    EXPECT_LE(std::stoul(*r.header("x-largest")), 64u * 1024u);
    // ...and a fast sender's pieces are large: not a few hundred bytes a read.
    EXPECT_LE(std::stoul(*r.header("x-pulls")), body.size() / (16 * 1024) + 2);

    // A small body costs one pull of its own size.
    c.send("POST /w/pulls HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc");
    auto small = c.read_response(5s);
    EXPECT_EQ(small.body, "abc");
    EXPECT_EQ(small.header("x-pulls"), "1");
}

TEST_F(Wire, ChunkedBodyPiecesAreHandedOnAsTheyCome) {
    RawConn c(port);
    c.send("POST /w/pulls HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n");
    // The sender sends nothing more until the handler has had the first chunk: it must not wait
    // for more. (Waiting for the handler, not for a fixed pause: on a loaded machine the server
    // may read late, and then find both chunks at once.)
    ASSERT_TRUE(zd::test::eventually([&] { return pulled == 1; })) << "the first chunk waited for more";
    c.send("6\r\n world\r\n");
    ASSERT_TRUE(zd::test::eventually([&] { return pulled == 2; })) << "the second chunk waited for more";
    c.send("0\r\n\r\n");
    auto r = c.read_response(5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.header("x-pulls"), "2");
}

TEST_F(Wire, ShutdownWaitsForRequestsInFlightOnEveryConnection) {
    // More connections than threads, so that every event loop holds some.
    const unsigned n = 4 * std::max(1u, std::thread::hardware_concurrency());
    // Each connection answered once first, so that the server has accepted it: one still waiting to
    // be accepted at the signal is refused with every new connection, and on a loaded machine the
    // accept can take longer than any pause before the signal.
    auto accepted = [this] {
        auto c = std::make_unique<RawConn>(port);
        c->send("GET /w/text HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(c->read_response().status, 200);
        return c;
    };
    std::vector<std::unique_ptr<RawConn>> conns;
    for (unsigned i = 0; i < n; ++i) conns.push_back(accepted());
    // Sent before the signal, these are in flight whether or not their loops have read them yet.
    for (auto& c : conns) c->send("GET /w/slow HTTP/1.1\r\nhost: x\r\n\r\n");
    // An idle connection is closed at shutdown, not waited for.
    auto idle = accepted();
    std::this_thread::sleep_for(150ms);
    server.signal_shutdown();
    for (auto& c : conns) {
        auto r = c->read_response(5s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "slow done");
        EXPECT_EQ(r.header("connection"), "close");
    }
    EXPECT_EQ(idle->read_all(5s), "");
    auto done = std::async(std::launch::async, [this] { server.join(); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
